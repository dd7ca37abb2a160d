/*
 * Tests the chat history tools against a real store. The fixture builds chat and message
 * repositories over the fixture's store, adds chats and messages with chosen ids and timestamps,
 * and runs a tool by passing the current chat id in its context and driving the loop until the
 * tool's callback has fired. The cases check the JSON answers field by field, page order, the
 * exclusion of the current chat, the fixed texts for empty or missing results, and the schema
 * bounds checked by validateToolInput.
 */
#include "tools/chat_history_tools.hpp"

#include <gtest/gtest.h>

#include "storage/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "tools/tool_input_validation.hpp"

using namespace zv::tools;
using zv::Json;

class ChatHistoryToolsTest : public zv::storage::test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    chatRepo = std::make_unique<zv::storage::ChatRepository>(*store);
    // The message repository takes the chat repository, so it is built second.
    messageRepo = std::make_unique<zv::storage::MessageRepository>(*store, *chatRepo);
  }

  std::string addChat(const std::string& id, const std::string& title) {
    zv::storage::NewChat c;
    c.title = title;
    c.id = id;
    EXPECT_TRUE(chatRepo->createNewChat(c));
    return id;
  }

  void addMessage(const std::string& chatId, const char* id, const char* role, Json content, std::int64_t ts) {
    EXPECT_TRUE(messageRepo->createMessageFromObject(
        chatId, Json{{"id", id}, {"content", content}, {"role", role}, {"status", "completed"}, {"timestamp", ts}}));
  }

  std::string run(const ToolDefinition& tool, const Json& input, const std::string& current = "") {
    std::optional<std::string> out;
    tool.execute(input, ToolExecutionContext{current}, [&](std::string text) { out = std::move(text); });
    // If the callback never fires the expectation fails and an empty string is returned.
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    return out.value_or("");
  }

  std::unique_ptr<zv::storage::ChatRepository> chatRepo;
  std::unique_ptr<zv::storage::MessageRepository> messageRepo;
};

TEST(ChatHistoryHelpers, SnippetAndTruncate) {
  std::string text(300, 'a');
  text += "KEYW";
  text += std::string(196, 'b');
  // The text is 500 characters with "KEYW" at 300; the lower-case query still matches, and the
  // expected window is the 200 characters starting at 202, which contains the match.
  std::string snip = snippetAround(text, "keyw");
  EXPECT_EQ(snip, text.substr(202, 200));
  // With no match the trimmed text is cut to the given length 5 and "..." is added.
  EXPECT_EQ(snippetAround("  no match here  ", "zzz", 5), "no ma...");
  EXPECT_EQ(snippetAround("   ", "x"), "");
  EXPECT_EQ(truncateWithEllipsis("短文本", 3), "短文本");
  // The limit counts characters, not bytes: three Han characters pass untouched, a fourth is cut
  // off.
  EXPECT_EQ(truncateWithEllipsis("短文本啊", 3), "短文本...");
  EXPECT_EQ(formatChatTime(0).size(), 16u);
}

TEST_F(ChatHistoryToolsTest, SearchPassesAndExclusions) {
  addChat("c-title", "Rust ownership");
  addChat("c-msgs", "Cooking");
  addMessage("c-msgs", "m1", "user", "how long to boil rust-free pans", 10);
  addMessage("c-msgs", "m2", "assistant", "about rust: second", 11);
  addMessage("c-msgs", "m3", "user", "last message", 12);
  addChat("c-preview", "Misc");
  addMessage("c-preview", "p1", "user", "tell me about RUST", 20);
  addChat("c-current", "rust current");

  auto search = chatHistorySearchTool(*chatRepo, *messageRepo);
  // The query is trimmed, case is ignored and c-current is left out through the context, leaving
  // three chats: by title, by first-message preview and by message text.
  Json answer = Json::parse(run(search, Json{{"query", " rust "}}, "c-current"));
  ASSERT_EQ(answer["结果"].size(), 3u) << answer.dump(2);
  std::map<std::string, Json> byId;
  for (auto& r : answer["结果"]) byId[r["会话ID"]] = r;
  EXPECT_FALSE(byId.count("c-current"));
  EXPECT_EQ(byId["c-title"]["匹配类型"], "标题匹配");
  EXPECT_EQ(byId["c-preview"]["匹配类型"], "标题匹配");  // the preview alone also counts as title
  EXPECT_EQ(byId["c-preview"]["匹配片段"], "tell me about RUST");
  EXPECT_EQ(byId["c-msgs"]["匹配类型"], "消息匹配");
  // Of the two matching messages, m1 has the earlier timestamp.
  EXPECT_EQ(byId["c-msgs"]["匹配片段"], "how long to boil rust-free pans");  // the earliest match
  EXPECT_EQ(answer["总结"], "找到 3 个包含 \"rust\" 的历史对话");
  EXPECT_EQ(answer["提示"], "使用 chatHistory_getMessages 工具并传入会话ID可获取完整对话内容");

  Json titlesOnly = Json::parse(run(search, Json{{"query", "rust"}, {"includeMessages", false}}, "c-current"));
  // Without message search only the two chats matched by title or preview remain.
  EXPECT_EQ(titlesOnly["结果"].size(), 2u);
  // Without a context every chat takes part.
  EXPECT_EQ(Json::parse(run(search, Json{{"query", "rust"}}))["结果"].size(), 4u);
  EXPECT_EQ(run(search, Json{{"query", "nothing-like-this"}}), "未找到包含 \"nothing-like-this\" 的历史对话。");
  EXPECT_EQ(run(search, Json{{"query", "   "}}), "搜索未执行：请输入有效的搜索关键词。");
}

TEST_F(ChatHistoryToolsTest, GetMessagesPagesNewestFirst) {
  addChat("c1", "");
  Json image{{"type", "image"}, {"imageId", 1}};
  addMessage("c1", "m1", "user", "one", 1);
  addMessage("c1", "m2", "assistant", "two", 2);
  addMessage("c1", "m3", "tool", "three", 3);
  addMessage("c1", "m4", "assistant", "four", 4);
  addMessage("c1", "m5", "user", image, 5);
  auto get = chatHistoryGetMessagesTool(*chatRepo, *messageRepo);

  // Newest first: limit 2 returns m5 then m4, numbered from 1; the image content shows as a
  // placeholder and the assistant role is translated.
  Json page = Json::parse(run(get, Json{{"chatId", "c1"}, {"limit", 2}}));
  ASSERT_EQ(page["消息列表"].size(), 2u);
  EXPECT_EQ(page["消息列表"][0]["序号"], 1);
  EXPECT_EQ(page["消息列表"][0]["内容"], "[图片消息]");
  EXPECT_EQ(page["消息列表"][1]["角色"], "助手");
  EXPECT_EQ(page["分页信息"]["是否有更多"], true);
  EXPECT_EQ(page["会话信息"]["标题"], "未命名会话");
  EXPECT_EQ(page["会话信息"]["消息总数"], 5);

  // Offset 2 skips m5 and m4, so the page starts at m3 with number 3 and its role "tool" is not
  // translated.
  Json tail = Json::parse(run(get, Json{{"chatId", "c1"}, {"offset", 2}, {"limit", 5}}));
  EXPECT_EQ(tail["消息列表"][0]["角色"], "tool");
  EXPECT_EQ(tail["消息列表"][0]["序号"], 3);
  EXPECT_EQ(tail["分页信息"]["是否有更多"], false);

  // An offset equal to the message count yields the no-messages text with the placeholder title.
  EXPECT_EQ(run(get, Json{{"chatId", "c1"}, {"offset", 5}}), "会话 \"未命名会话\" 暂无消息记录。");
  EXPECT_EQ(run(get, Json{{"chatId", "c1"}}, "c1"), "无法读取当前会话的历史记录，请指定其他会话ID。");
  EXPECT_EQ(run(get, Json{{"chatId", "zz"}}), "未找到ID为 \"zz\" 的会话。请确认会话ID是否正确。");
}

TEST_F(ChatHistoryToolsTest, ListChatsPagesAndSchemaBounds) {
  auto list = chatHistoryListChatsTool(*chatRepo);
  EXPECT_EQ(run(list, Json::object()), "暂无历史对话记录。");
  addChat("a", "Alpha");
  addChat("b", "Beta");
  addChat("c", "Gamma");
  // Chat "c" is current and left out, so two chats are counted and limit 1 leaves more to page.
  Json answer = Json::parse(run(list, Json{{"limit", 1}}, "c"));
  EXPECT_EQ(answer["总结"], "共有 2 个历史对话");
  ASSERT_EQ(answer["会话列表"].size(), 1u);
  EXPECT_EQ(answer["会话列表"][0]["序号"], 1);
  // A chat with no messages shows its title as the preview.
  EXPECT_EQ(answer["会话列表"][0]["最后消息预览"], answer["会话列表"][0]["标题"]);
  EXPECT_EQ(answer["分页信息"]["是否有更多"], true);

  // The schema caps limit: 60 is refused, 50 accepted; an empty query is refused before the tool
  // runs.
  EXPECT_FALSE(validateToolInput("chatHistory_listChats", list, Json{{"limit", 60}}).ok);
  EXPECT_TRUE(validateToolInput("chatHistory_listChats", list, Json{{"limit", 50}}).ok);
  auto search = chatHistorySearchTool(*chatRepo, *messageRepo);
  auto refused = validateToolInput("chatHistory_search", search, Json{{"query", ""}});
  EXPECT_NE(refused.error.find("请输入搜索关键词。"), std::string::npos);
}
