/*
 * Tests the three knowledge-base tools (list, read, search) on a temporary tree built in SetUp:
 * files at and one byte over the size limit, a long Han text, a deep folder, many small files, a
 * folder outside the base, and symbolic links pointing in and out. Chats are stored with a pending
 * knowledge folder, an empty one or none usable. Each case runs a tool under a chat id, compares
 * its exact answer, and checks that the real base path never appears in it.
 */
#include "tools/knowledge_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "tools/knowledge_files.hpp"
#include "util/worker_pool.hpp"

using namespace zv::tools;
using zv::Json;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Binary mode writes the bytes unchanged, such as the PNG signature.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string repeatUtf8(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The supported-types text the read tool gives for an unsupported extension, in the order of
// textFileExtensions.
const std::string kSupported =
    ".txt, .md, .json, .js, .ts, .jsx, .tsx, .vue, .html, .css, .less, .scss, .py, .java, .cpp, .c, .h, .hpp, .go, "
    ".rs, .rb, .php, .sql, .xml, .yaml, .yml, .ini, .cfg, .conf, .log, .gitignore, .env, .sh, .bat, .ps1";

}  // namespace

class KnowledgeToolsTest : public zv::storage::test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    chats = std::make_unique<zv::storage::ChatRepository>(*store);
    pool = std::make_unique<zv::WorkerPool>(loop, 2);
    // Canonical paths match the real location the tools store and resolve, so the leak check on
    // each answer compares against the right string.
    kb = fs::canonical(dir.path) / "kb";
    outside = fs::canonical(dir.path) / "outside";
    writeFile(outside / "secret.txt", "TODO secret outside\n");
    writeFile(kb / "docs/guide.md", "# Guide\nTODO: write the guide\n");
    writeFile(kb / "docs/b/note.txt", "note in b\n");
    fs::create_directories(kb / "docs/a");
    writeFile(kb / "etc/hosts.txt", "not the system's\n");
    // Exactly 1 MiB is readable; over.txt is one byte more and must be refused.
    writeFile(kb / "exact.txt", std::string(1048576, 'a'));
    writeFile(kb / "over.txt", std::string(1048577, 'a'));
    writeFile(kb / "notes.MD", "upper-case extension\n");
    writeFile(kb / "image.png", "\x89PNG");
    writeFile(kb / "README", "no extension here\n");
    // 50001 three-byte characters stay under 1 MiB yet are one character over the 50000-character
    // cut.
    writeFile(kb / "long.txt", repeatUtf8("字", 50001));
    writeFile(kb / "blank.txt", "  \n\t \n");
    std::string many;
    for (int i = 1; i <= 70; ++i) many += (i % 2 ? "TODO item " : "todo item ") + std::to_string(i) + "\nother\n";
    writeFile(kb / "many/todo.txt", many);
    // found.md is three levels below docs and missed.md four, on either side of the search depth
    // limit.
    writeFile(kb / "docs/deep/l2/l3/found.md", "deepword three levels below\n");
    writeFile(kb / "docs/deep/l2/l3/l4/missed.md", "deepword four levels below\n");
    // 105 files, more than the 100-file cap on search.
    for (int i = 0; i < 105; ++i) writeFile(kb / "hundred" / ("f" + std::to_string(i) + ".txt"), "hit\n");
    fs::create_directories(kb / "empty");
    // One folder link and one file link lead outside the base; link-in.md points inside it.
    fs::create_directory_symlink(outside, kb / "link-out");
    fs::create_symlink(outside / "secret.txt", kb / "secret-link.txt");
    fs::create_symlink(kb / "docs/guide.md", kb / "link-in.md");
    fs::create_directories(dir.path / "bare");

    // bare-kb gets an existing empty folder and no-kb an empty path.
    addChat("with-kb", kb.string());
    addChat("bare-kb", (fs::canonical(dir.path) / "bare").string());
    addChat("no-kb", "");
  }

  void addChat(const std::string& id, const std::string& folder) {
    zv::storage::NewChat c;
    c.id = id;
    ASSERT_TRUE(chats->createNewChat(c));
    savePendingKnowledgeBasePath(*chats, id, folder);
  }

  std::string run(const ToolDefinition& tool, const Json& input, const std::string& chatId = "with-kb") {
    std::optional<std::string> out;
    // The chat id goes through the context; the long timeout covers reading the 1 MiB files.
    tool.execute(input, ToolExecutionContext{chatId}, [&](std::string text) { out = std::move(text); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, std::chrono::seconds(60)));
    return out.value_or("");
  }

  fs::path kb;
  fs::path outside;
  std::unique_ptr<zv::storage::ChatRepository> chats;
  std::unique_ptr<zv::WorkerPool> pool;
};

TEST_F(KnowledgeToolsTest, AnswersOfTheThreeTools) {
  auto list = knowledgeBaseListTool(*chats, *pool);
  auto read = knowledgeBaseReadTool(*chats, *pool);
  auto search = knowledgeBaseSearchTool(*chats, *pool);
  const std::string longText = repeatUtf8("字", 50000);
  // 70 lines match, 50 are shown and 20 are reported as hidden.
  std::string manyAnswer = "在目录 \"知识库/many\" 中搜索 \"todo\" 的结果（找到 70 个匹配）：\n\n";
  for (int i = 1; i <= 50; ++i)
    manyAnswer += (i > 1 ? "\n" : "") + std::string("todo.txt:") + std::to_string(2 * i - 1) + ": " +
                  (i % 2 ? "TODO item " : "todo item ") + std::to_string(i);
  manyAnswer += "\n\n...（还有 20 个结果未显示）";

  struct Case {
    const char* name;
    const ToolDefinition& tool;
    Json input;
    std::string expected;
    // An empty id means no context, and "0" is the id of a chat not yet created.
    std::string chatId = "with-kb";
  } cases[] = {
      // Paths are cleaned and can never climb out.
      {"dot-dot cleans to a subfolder", list, {{"folder", "../../etc"}}, "目录 \"知识库/etc\" 的内容：\n📄 hosts.txt"},
      {"dot segments", read, {{"file", "docs/./a/../b/note.txt"}}, "文件 \"知识库/docs/b/note.txt\" 内容：\n\nnote in b\n"},
      {"empty subfolder", list, {{"folder", "empty"}}, "目录 \"知识库/empty\" 为空。"},
      {"empty knowledge folder", list, Json::object(), "目录 \"知识库根目录\" 为空。", "bare-kb"},
      // Reads: size, type, emptiness and length limits.
      {"1 MiB is read", read, {{"file", "exact.txt"}},
       "文件 \"知识库/exact.txt\" 内容（已截取前 50000 字符）：\n\n" + std::string(50000, 'a') +
           "\n\n...（内容已截断，完整文件大小：1048576 字符）"},
      {"one byte more is refused", read, {{"file", "over.txt"}}, "文件 \"知识库/over.txt\" 过大 (1048577 字节)，超过 1MB 限制。"},
      {"upper-case extension", read, {{"file", "notes.MD"}}, "文件 \"知识库/notes.MD\" 内容：\n\nupper-case extension\n"},
      {"unsupported type", read, {{"file", "image.png"}},
       "文件 \"知识库/image.png\" 的类型 \".png\" 不支持文本读取。支持的类型包括: " + kSupported},
      {"no extension", read, {{"file", "README"}}, "文件 \"知识库/README\" 内容：\n\nno extension here\n"},
      {"50001 characters are cut at 50000", read, {{"file", "long.txt"}},
       "文件 \"知识库/long.txt\" 内容（已截取前 50000 字符）：\n\n" + longText + "\n\n...（内容已截断，完整文件大小：50001 字符）"},
      {"blank file", read, {{"file", "blank.txt"}}, "文件 \"知识库/blank.txt\" 为空。"},
      {"a directory", read, {{"file", "docs"}}, "\"知识库/docs\" 是一个目录，不是文件。请使用目录列表工具查看内容。"},
      {"empty file name", read, {{"file", " / ./ "}}, "读取未执行：请输入要读取的文件名。"},
      // Links: inside is fine, outside is refused like "..".
      {"link inside the folder", read, {{"file", "link-in.md"}}, "文件 \"知识库/link-in.md\" 内容：\n\n# Guide\nTODO: write the guide\n"},
      {"link to a file outside", read, {{"file", "secret-link.txt"}}, "访问被拒绝：目标超出知识库范围。"},
      {"through a folder link outside", read, {{"file", "link-out/secret.txt"}}, "访问被拒绝：目标超出知识库范围。"},
      {"listing a folder link outside", list, {{"folder", "link-out"}}, "访问被拒绝：目标超出知识库范围。"},
      {"searching a folder link outside", search, {{"query", "secret"}, {"folder", "link-out"}}, "访问被拒绝：目标超出知识库范围。"},
      // The real location never shows, also inside error texts.
      {"missing file", read, {{"file", "missing.md"}}, "文件读取失败：cannot read file '知识库/missing.md': No such file or directory"},
      {"missing folder", list, {{"folder", "nope"}}, "目录列表失败：cannot read directory '知识库/nope': No such file or directory"},
      // Searches.
      {"case-insensitive with a match cap", search, {{"query", " todo "}, {"folder", "many"}}, manyAnswer},
      {"the walk skips links out of the folder", search, {{"query", "secret"}}, "在目录 \"知识库根目录\" 中未找到匹配 \"secret\" 的内容。"},
      {"three levels below the root at most", search, {{"query", "deepword"}, {"folder", "docs"}},
       "在目录 \"知识库/docs\" 中搜索 \"deepword\" 的结果（找到 1 个匹配）：\n\ndeep/l2/l3/found.md:1: deepword three levels below"},
      {"at most 100 files", search, {{"query", "^hit$"}, {"folder", "hundred"}}, "(100 matches)"},
      {"invalid expression", search, {{"query", "["}}, "文件搜索失败：搜索条件无效：missing terminating ] for character class"},
      {"blank query", search, {{"query", "   "}}, "搜索未执行：请输入要搜索的关键词。"},
      // Context.
      {"no context", list, Json::object(), "无法获取当前会话上下文。", ""},
      {"new-chat id", list, Json::object(), "知识库未配置，请先选择知识库文件夹。", "0"},
      {"chat without folder", read, {{"file", "a.md"}}, "知识库未配置，请先选择知识库文件夹。", "no-kb"},
  };
  for (const auto& c : cases) {
    std::string answer = run(c.tool, c.input, c.chatId);
    // The 100-file case checks only the counts: 100 matches with 50 hidden, so 50 shown.
    if (c.expected == "(100 matches)") {
      EXPECT_NE(answer.find("（找到 100 个匹配）"), std::string::npos) << c.name << ": " << answer.substr(0, 200);
      EXPECT_NE(answer.find("...（还有 50 个结果未显示）"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(answer, c.expected) << c.name;
    // The real base path must not appear even inside error texts.
    EXPECT_EQ(answer.find(kb.string()), std::string::npos) << c.name;
  }
}

TEST_F(KnowledgeToolsTest, ListShowsFoldersAndFiles) {
  std::string answer = run(knowledgeBaseListTool(*chats, *pool), Json{{"folder", "docs"}});
  ASSERT_EQ(answer.rfind("目录 \"知识库/docs\" 的内容：\n", 0), 0u) << answer;
  // Folders and files are both listed; their order is not checked.
  for (const char* line : {"📄 guide.md", "📁 a", "📁 b", "📁 deep"}) EXPECT_NE(answer.find(line), std::string::npos) << line;
}

TEST_F(KnowledgeToolsTest, PendingFolderMustBeARealFolder) {
  // A link to the folder is stored as the folder's real location; a file is refused.
  fs::create_directory_symlink(kb, dir.path / "kb-link");
  // A link to the base is stored as its real location, and a file path stores nothing.
  addChat("via-link", (dir.path / "kb-link").string());
  addChat("a-file", (kb / "README").string());
  for (auto [id, expected] : {std::pair{"via-link", std::optional<std::string>(kb.string())},
                              std::pair{"a-file", std::optional<std::string>()}}) {
    EXPECT_EQ(getCurrentChatKnowledgeBasePath(*chats, id), expected) << id;
  }
}

TEST(KnowledgeSearch, PathologicalExpressionEndsAsTimeOut) {
  zv::storage::test::TempDir dir;
  writeFile(dir.path / "a.txt", std::string(40, 'a') + "!\n");
  std::string folder = fs::canonical(dir.path).string();
  // Nested quantifiers on forty a's followed by a non-match backtrack heavily, and the search ends
  // with the timeout answer.
  std::string answer = findString(folder, folder, "(a+)+$", "x");
  EXPECT_EQ(answer, "文件搜索失败：搜索超时：正则表达式过于复杂或匹配范围过大，请尝试简化搜索条件。");
  // The budget is clamped to 1000 to 15000 ms: 10 rises to 1000 and 60000 falls to 15000.
  EXPECT_EQ(clampSearchBudget(std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
  EXPECT_EQ(clampSearchBudget(std::chrono::milliseconds(60000)), std::chrono::milliseconds(15000));
}
