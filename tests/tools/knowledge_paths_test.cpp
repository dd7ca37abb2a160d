/*
 * Tests the knowledge-base path helpers as pure functions: cleaning relative paths so '..' can
 * never climb above the root, joining paths under a base and checking containment, masking the
 * real folder inside text under both slash spellings, and finding extensions and whether they
 * count as text.
 */
#include "tools/knowledge_paths.hpp"

#include <gtest/gtest.h>

using namespace zv::tools;

TEST(KnowledgePaths, NormalizeRelativePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"../../etc", "etc"},
      {"docs/./a/../b", "docs/b"},
      {"..\\..\\..", ""},
      {" docs / guides ", "docs/guides"},
      {"//docs\\\\guides//", "docs/guides"},
      {"/etc/passwd", "etc/passwd"},
      {"a/b/../../../c", "c"},
  };
  // Backslashes separate like slashes, spaces around segments are trimmed, a leading slash is
  // dropped and '..' past the root is discarded, so a/b/../../../c becomes c.
  for (const auto& c : cases) EXPECT_EQ(normalizeRelativePath(c.in), c.out) << c.in;
}

TEST(KnowledgePaths, JoinInsideAndDisplay) {
  EXPECT_EQ(joinKnowledgeBasePath("/home/u/kb/", "docs/../x.md"), "/home/u/kb/x.md");
  EXPECT_EQ(joinKnowledgeBasePath("C:\\kb\\", ""), "C:/kb");
  EXPECT_TRUE(isInsideKnowledgeBase("/home/u/kb", "/home/u/kb"));
  EXPECT_TRUE(isInsideKnowledgeBase("/home/u/kb/", "/home/u/kb/a"));
  // Containment is by whole segment, so kbx is not inside kb even though it shares the prefix.
  EXPECT_FALSE(isInsideKnowledgeBase("/home/u/kb", "/home/u/kbx/a"));
  EXPECT_FALSE(isInsideKnowledgeBase("/home/u/kb", "/home/u"));
  EXPECT_EQ(knowledgeBaseDisplayPath(""), "知识库根目录");
  EXPECT_EQ(knowledgeBaseDisplayPath("../docs/./a"), "知识库/docs/a");
}

TEST(KnowledgePaths, MaskBothSpellings) {
  struct Case {
    const char* folder;
    const char* text;
    const char* out;
  } cases[] = {
      {"/home/u/kb", "", ""},
      {"/home/u/kb", "cannot open '/home/u/kb/x.md'", "cannot open '知识库/x.md'"},
      {"/home/u/kb/", "at /home/u/kb", "at 知识库"},
      {"/home/u/kb", "/home/u/kbx stays, \\home\\u\\kb\\y goes", "/home/u/kbx stays, 知识库\\y goes"},
      {"D:\\docs\\notes\\", "D:\\docs\\notes\\a.md and D:/docs/notes/b.md", "知识库\\a.md and 知识库/b.md"},
  };
  // Only the whole folder is replaced, in either slash spelling; /home/u/kbx stays and the rest of
  // a matched path keeps its own separators.
  for (const auto& c : cases) EXPECT_EQ(maskKnowledgeBasePath(c.text, c.folder), c.out) << c.text;
}

TEST(KnowledgePaths, Extensions) {
  struct Case {
    const char* name;
    const char* ext;
    bool text;
  } cases[] = {
      {"notes.MD", ".md", true}, {"image.png", ".png", false}, {"README", "", false},
      {".env", "", false},       {"a.b.Json", ".json", true},  {"dir.d/file", "", false},
      {"x.gitignore", ".gitignore", true},
  };
  // The extension is lower-cased; a leading dot alone, as in .env, and a dot in a folder name give
  // no extension.
  for (const auto& c : cases) {
    EXPECT_EQ(fileExtension(c.name), c.ext) << c.name;
    EXPECT_EQ(isTextFileExtension(fileExtension(c.name)), c.text) << c.name;
  }
  // The list has 35 entries; the first and last pin its order.
  ASSERT_EQ(textFileExtensions().size(), 35u);
  EXPECT_EQ(textFileExtensions().front(), ".txt");
  EXPECT_EQ(textFileExtensions().back(), ".ps1");
}
