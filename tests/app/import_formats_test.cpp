// Reading import files: a ChatGPT export (the shown branch, text and code, times kept),
// the program's own history and provider exports, and the files that must be refused.
#include "app/import_formats.hpp"

#include <gtest/gtest.h>

#include "import_fixture.hpp"
#include "storage/storage_fixture.hpp"
#include "zip_fixture.hpp"

namespace zv::app {
namespace {

// One expected message; timestamp is in milliseconds.
struct Expected {
  std::string role;
  std::string text;
  std::int64_t timestamp;
};

// The size ASSERT returns from this helper only, so a count mismatch skips the per-message checks.
void expectMessages(const ImportedChat& chat, const std::vector<Expected>& expected) {
  ASSERT_EQ(chat.messages.size(), expected.size()) << chat.title;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(storage::roleName(chat.messages[i].role), expected[i].role) << chat.title << " #" << i;
    EXPECT_EQ(chat.messages[i].text, expected[i].text) << chat.title << " #" << i;
    EXPECT_EQ(chat.messages[i].timestamp, expected[i].timestamp) << chat.title << " #" << i;
  }
}

TEST(ImportFormats, ChatgptTakesTheShownBranchWithTextAndCode) {
  // The fixture is read from its serialised text, as a file's content would be.
  ParsedImport parsed = parseImportText(test::chatgptExport().dump());
  ASSERT_TRUE(parsed.set) << parsed.problem->detail;
  const ImportSet& set = *parsed.set;
  EXPECT_EQ(set.format, ImportFormat::chatgpt);
  ASSERT_EQ(set.chats.size(), 2u);
  EXPECT_EQ(set.chatsLeftOut, 1u);     // the conversation without a mapping
  EXPECT_EQ(set.imagesLeftOut, 1u);    // the picture's bytes are not in the file
  EXPECT_EQ(set.messagesLeftOut, 1u);  // the tool's output

  const ImportedChat& sorting = set.chats[0];
  EXPECT_EQ(sorting.title, "Sorting lists");
  EXPECT_EQ(sorting.source, "chatgpt:conv-sorting");
  // A create_time of 1700000000.0 s becomes 1700000000000 ms. In the list below, the code part
  // becomes a python fence and 1700000020.25 s becomes 1700000020250 ms. The two parts of a3 join
  // with a blank line, and a3's null time becomes 1700000040000 + 1.
  EXPECT_EQ(sorting.time, 1700000000000);
  // Not the regenerated-away answer, not the orphan, not the system or hidden records.
  expectMessages(sorting, {
                              {"user", "How do I sort a list?", 1700000000500},
                              {"assistant", "```python\nsorted(xs)\n```", 1700000020250},
                              {"assistant", "Use `sorted`.", 1700000030000},
                              {"user", "What is in this picture?", 1700000040000},
                              {"assistant", "A cat.\n\nIt sleeps.", 1700000040001},  // no time of its own: after the one before
                          });

  const ImportedChat& leaf = set.chats[1];
  EXPECT_EQ(leaf.title, "No current node");
  // Without current_node, the later reply y, at 1700100002 s, is the one kept along with its
  // question.
  expectMessages(leaf, {{"user", "Hello", 1700100000000}, {"assistant", "Later reply", 1700100002000}});
}

// Each case is a one-conversation array built from the fixture's helpers.
TEST(ImportFormats, ChatgptEdgeCases) {
  using test::gptMessage;
  using test::gptNode;
  using test::textContent;
  // Code holding a fence gets a longer one; a language word cannot break out of its line.
  Json code = Json::array({Json{{"conversation_id", "c"}, {"title", "code"}, {"current_node", "a"},
                                {"mapping",
                                 {{"a", gptNode("a", nullptr, Json::array(),
                                                gptMessage("assistant",
                                                           Json{{"content_type", "code"},
                                                                {"language", "md\n# injected"},
                                                                {"text", "```\ninner\n```"}},
                                                           1700000000.0))}}}}});
  ParsedImport parsed = parseImportText(code.dump());
  ASSERT_TRUE(parsed.set);
  // The language "md\n# injected" loses its newline and space and becomes "md#injected". The text
  // holds a three-backtick fence, so four backticks wrap it, and a newline goes before the closing
  // fence since the text has none at its end.
  expectMessages(parsed.set->chats.at(0), {{"assistant", "````md#injected\n```\ninner\n```\n````", 1700000000000}});

  // Parents that run in a circle end the walk instead of hanging it.
  Json circle = Json::array({Json{{"conversation_id", "loop"}, {"title", "loop"}, {"current_node", "a"},
                                  {"mapping",
                                   {{"a", gptNode("a", "b", Json::array(), gptMessage("assistant", textContent({"A"}), 2.0))},
                                    {"b", gptNode("b", "a", {"a"}, gptMessage("user", textContent({"B"}), 1.0))}}}}});
  parsed = parseImportText(circle.dump());
  ASSERT_TRUE(parsed.set);
  // With a and b each the other's parent, the expected result is B then A, their 1.0 and 2.0 s
  // becoming 1000 and 2000 ms.
  expectMessages(parsed.set->chats.at(0), {{"user", "B", 1000}, {"assistant", "A", 2000}});

  // The same conversation listed twice is read once.
  Json twice = Json::array({test::chatgptExport()[1], test::chatgptExport()[1]});
  // Both entries carry conversation_id conv-leaf.
  parsed = parseImportText(twice.dump());
  ASSERT_TRUE(parsed.set);
  EXPECT_EQ(parsed.set->chats.size(), 1u);
}

TEST(ImportFormats, OwnHistoryExport) {
  Json file{{"meta", {{"exportedAt", "2026-12-16T00:00:00.000Z"}, {"version", "1.0.0"}, {"type", "chat-history"}, {"conversationCount", 2}}},
            {"conversations",
             {{{"id", "c1"},
               {"short", "Trip"},
               {"time", 1700000000000},
               {"messages",
                {{{"role", "user"}, {"content", "Plan a trip"}},
                 {{"role", "assistant"}, {"content", Json::array({"Day 1: ", Json{{"type", "image"}, {"imageId", 3}}, "walk"})}},
                 {{"role", "user"}, {"content", Json{{"type", "image"}, {"imageId", 4}}}},
                 {{"role", "tool"}, {"content", "tool output"}}}}},
              {{"id", "c2"}, {"short", ""}, {"time", 1700000005000}, {"messages", Json::array()}}}}};
  ParsedImport parsed = parseImportText(file.dump());
  ASSERT_TRUE(parsed.set);
  const ImportSet& set = *parsed.set;
  EXPECT_EQ(set.format, ImportFormat::history);
  ASSERT_EQ(set.chats.size(), 2u);
  // The source is the own-format prefix plus the id, and the id is also kept as originalId.
  EXPECT_EQ(set.chats[0].source, "zentrova:c1");
  EXPECT_EQ(set.chats[0].originalId, "c1");
  EXPECT_EQ(set.chats[0].title, "Trip");
  EXPECT_EQ(set.chats[0].time, 1700000000000);
  // The file has no message times: they follow the chat's, in the file's order.
  expectMessages(set.chats[0], {{"user", "Plan a trip", 1700000000001}, {"assistant", "Day 1: walk", 1700000000002}});
  // Two image parts are dropped: one inside the assistant's list, whose text pieces join to "Day
  // 1: walk", and the user message that was only an image, which leaves no message at all. Only
  // the tool message counts as a message left out, and the kept messages take chat time + 1 and +
  // 2.
  EXPECT_EQ(set.imagesLeftOut, 2u);
  EXPECT_EQ(set.messagesLeftOut, 1u);
  EXPECT_TRUE(set.chats[1].messages.empty());  // a chat without messages is still a chat
}

TEST(ImportFormats, OwnProviderExport) {
  Json file{{"meta", {{"type", "model-config"}, {"version", "1.0.0"}, {"providerCount", 3}}},
            {"providers",
             {{{"key", "custom_Groq_1"}, {"origin", "custom"}, {"displayName", "Groq"}, {"apiKey", "gsk-secret"},
               {"defaultBaseUrl", "https://api.groq.com/openai/v1"}, {"baseUrl", "https://api.groq.com/openai/v1"},
               {"isActive", false}, {"showApiKey", true}, {"showBaseUrl", true}, {"showDelete", true},
               {"selectedModels", {"llama-3", " llama-3 ", "", "mixtral"}}},
              {{"key", "custom_Box_2"}, {"origin", "preset"}, {"displayName", "Box"}, {"apiKey", "ollama"},
               {"baseUrl", "http://127.0.0.1:11434"}, {"showApiKey", false}},
              {{"key", "custom_NoKey_3"}, {"displayName", "No key"}, {"baseUrl", "https://example.invalid/v1"}}}}};
  ParsedImport parsed = parseImportText(file.dump());
  ASSERT_TRUE(parsed.set) << parsed.problem->detail;
  const auto& list = parsed.set->providers;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, "custom_Groq_1");
  EXPECT_EQ(list[0].apiKey, "gsk-secret");
  EXPECT_FALSE(list[0].isActive);
  EXPECT_EQ(list[0].providerType, "openai");
  // Model names are trimmed, empties dropped and duplicates kept once: llama-3, " llama-3 ", ""
  // and mixtral leave llama-3 and mixtral.
  EXPECT_EQ(list[0].selectedModels, (std::vector<std::string>{"llama-3", "mixtral"}));
  // The type is derived, not read: openai for the first and ollama for the second, though neither
  // has a providerType field.
  EXPECT_EQ(list[1].providerType, "ollama");
  EXPECT_EQ(list[1].origin, "custom");  // an import never makes a built-in provider
  EXPECT_EQ(list[2].apiKey, "");        // exported without keys

  struct Bad {
    const char* what;
    Json provider;
  } bad[] = {
      {"no key", Json{{"displayName", "x"}}},
      {"a key with a control character", Json{{"key", "a\nb"}}},
      {"an address that is not http", Json{{"key", "k"}, {"baseUrl", "file:///etc/passwd"}}},
      {"not an object", Json("k")},
  };
  for (const auto& b : bad) {
    // Each bad provider is put alone in a file, and that file must then be refused as malformed.
    Json f{{"meta", {{"type", "model-config"}}}, {"providers", Json::array({b.provider})}};
    ParsedImport p = parseImportText(f.dump());
    ASSERT_TRUE(p.problem) << b.what;
    EXPECT_EQ(p.problem->code, "malformed") << b.what;
  }
}

// Refusals come in two codes: malformed for text that is not valid JSON or that breaks a known
// format's shape, and unknownFormat for valid JSON that no format claims. A list of objects none
// of which looks like a conversation is unknownFormat, while a list of numbers is malformed.
// Nesting past the depth limit, invalid UTF-8 and text after the list are also malformed.
TEST(ImportFormats, RefusedFiles) {
  std::string history = Json{{"meta", {{"type", "chat-history"}}},
                             {"conversations", {{{"id", "c1"}, {"short", "x"}, {"time", 1}, {"messages", Json::array()}}}}}
                            .dump();
  struct Case {
    const char* what;
    std::string text;
    std::string code;
  } cases[] = {
      {"not JSON", "hello", "malformed"},
      {"cut short", history.substr(0, history.size() - 5), "malformed"},
      {"JSON of another program", R"({"notes":[1,2,3]})", "unknownFormat"},
      {"a conversation without an id", R"({"meta":{"type":"chat-history"},"conversations":[{"short":"x"}]})", "malformed"},
      {"messages that are not a list", R"({"meta":{"type":"chat-history"},"conversations":[{"id":"a","messages":5}]})", "malformed"},
      {"nested past the limit", std::string(300, '[') + std::string(300, ']'), "malformed"},
      {"invalid UTF-8 in a text", "[{\"mapping\":{},\"title\":\"\xff\"}]", "malformed"},
      {"a list of something else", R"([{"notes":[1]},{"mapping":{}}])", "unknownFormat"},
      {"a list of numbers", "[1,2]", "malformed"},
      {"a list cut short", R"([{"mapping":{},"title":"a"},{"mapping":{)", "malformed"},
      {"text after the list", R"([{"mapping":{}}] trailing)", "malformed"},
  };
  for (const auto& c : cases) {
    ParsedImport p = parseImportText(c.text);
    ASSERT_TRUE(p.problem) << c.what;
    // A refusal carries no partial set.
    EXPECT_FALSE(p.set) << c.what;
    EXPECT_EQ(p.problem->code, c.code) << c.what;
  }
}

TEST(ImportFormats, FilesOnDiskAndTheirLimits) {
  storage::test::TempDir dir;
  std::string json = test::chatgptExport().dump();
  std::string plain = (dir.path / "conversations.json").string();
  std::string zip = (dir.path / "export.zip").string();
  test::writeFile(plain, json);
  // The zip holds another JSON file before conversations.json, which is still found.
  test::writeFile(zip, test::makeZip({{"user.json", "{}"}, {"conversations.json", json}}));
  for (const auto& path : {plain, zip}) {
    ParsedImport p = parseImportFile(path, ImportLimits{});
    ASSERT_TRUE(p.set) << path;
    EXPECT_EQ(p.set->chats.size(), 2u) << path;
  }
  ImportLimits small{1 << 20, 1000};  // the JSON text is larger than this
  EXPECT_EQ(parseImportFile(plain, small).problem->code, "tooLarge");
  EXPECT_EQ(parseImportFile(zip, small).problem->code, "tooLarge");
  // A first limit of 100 refuses the plain file too, so each of the two limits refuses on its own.
  EXPECT_EQ(parseImportFile(plain, ImportLimits{100, 1 << 20}).problem->code, "tooLarge");

  test::writeFile(zip, test::makeZip({{"chat.html", "<html>"}}));
  // A readable zip without conversations.json gives noConversations rather than brokenZip.
  EXPECT_EQ(parseImportFile(zip, ImportLimits{}).problem->code, "noConversations");
  std::string whole = test::makeZip({{"conversations.json", json}});
  // Dropping the last 30 bytes removes the zip's end-of-central-directory record, so the archive
  // cannot be read.
  test::writeFile(zip, whole.substr(0, whole.size() - 30));
  EXPECT_EQ(parseImportFile(zip, ImportLimits{}).problem->code, "brokenZip");
  // A path that does not exist is reported as unreadable.
  EXPECT_EQ(parseImportFile((dir.path / "gone.json").string(), ImportLimits{}).problem->code, "unreadable");
}

}  // namespace
}  // namespace zv::app
