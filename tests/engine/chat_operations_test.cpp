/*
 * Drives the chat engine against a scripted model server to check message actions: regenerating
 * and versioned turns, undoable deletions, refusals while a chat is busy, edits, chat settings,
 * the history limit with memory, titles, and the settling of interrupted answers. Each test queues
 * the server's replies in the order the engine will ask for them. It sends through the fixture and
 * waits for the chat to go idle before reading stored messages or the recorded request bodies.
 * Error texts are compared exactly as the engine returns them, so any change in wording fails
 * these tests.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine_fixture.hpp"

using namespace zv::engine;
using namespace zv::engine::test;
using zv::Json;

namespace {

// A streamed answer made of one text chunk followed by a stop finish, the shape a normally
// completed run receives.
ScriptedResponse answer(const std::string& text) { return ScriptedResponse::sse(textChunk(text) + finishChunk("stop")); }

// A one-shot chat completion whose content is the given text.
ScriptedResponse completion(const std::string& content) {
  // Titles are asked for without streaming, so this reply is a single JSON body; its message
  // content is the text the title step then parses.
  return ScriptedResponse::json(
      200, Json{{"id", "cmpl-t"},
                {"object", "chat.completion"},
                {"model", "m1"},
                {"choices", Json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", content}}},
                                          {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
}

}  // namespace

class ChatOperationsTest : public EngineFixture {
 protected:
  // One finished exchange; returns {user id, assistant id}.
  std::pair<std::string, std::string> exchange(const std::string& chat, const std::string& q, const std::string& a) {
    // Queued before send, so the run's request finds its reply waiting.
    server.enqueue(answer(a));
    Json r = send(chat, q);
    // Waiting for idle means the next exchange or action never meets a busy chat.
    EXPECT_TRUE(waitIdle(chat));
    return {r["userMessage"]["id"], r["assistantMessage"]["id"]};
  }
};

// The user messages of a model request, in order.
std::vector<std::string> askedWith(const Json& body) {
  // System messages are skipped; content that is not a string, such as a list holding images, is
  // kept as its JSON dump so it still compares.
  std::vector<std::string> out;
  for (const auto& m : body["messages"])
    if (m["role"] != "system") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  return out;
}

TEST_F(ChatOperationsTest, RegenerateKeepsWhatWasThereAsAnEarlierVersionOfTheTurn) {
  std::string chat = newChat();
  auto [u1, a1] = exchange(chat, "q1", "a1");
  exchange(chat, "q2", "a2");
  server.enqueue(answer("a1 again"));
  // Regenerating a1 makes its user turn u1 version 2 of 2; the chat then shows only q1 and the new
  // answer, because the later turns belong to the replaced version.
  Json r = await([&](auto done) { engine->runs().regenerate(chat, a1, std::nullopt, std::nullopt, std::nullopt, done); });
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(r["userMessage"]["version"], (Json{{"turn", u1}, {"index", 2}, {"count", 2}}));
  ASSERT_TRUE(waitIdle(chat));
  auto msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["content"], "q1");
  // The shown question is a new row with a new id, while u1 keeps naming the turn.
  EXPECT_NE(msgs[0]["id"], u1);
  EXPECT_EQ(msgs[1]["content"], "a1 again");
  // The new version was asked without the turns it replaces.
  EXPECT_EQ(askedWith(server.requests().back().json()), (std::vector<std::string>{"q1"}));

  // Back to the first version: the next request's history is that version's.
  Json shown = engine->actions().showVersion(chat, u1, 1);
  ASSERT_TRUE(shown["success"].get<bool>()) << shown.dump();
  EXPECT_EQ(shown["version"], (Json{{"turn", u1}, {"index", 1}, {"count", 2}}));
  ASSERT_EQ(messagesOf(chat).size(), 4u);
  exchange(chat, "q3", "a3");
  // Assistant answers are included because askedWith drops only system messages.
  EXPECT_EQ(askedWith(server.requests().back().json()), (std::vector<std::string>{"q1", "a1", "q2", "a2", "q3"}));

  // Save and resend: the edited question starts a third version.
  server.enqueue(answer("about q1, edited"));
  // Passing content as the last argument edits the question and regenerates it, which starts
  // version 3 of 3 with only the edited question in its history.
  r = await([&](auto done) { engine->runs().regenerate(chat, u1, std::nullopt, std::nullopt, Json("q1 edited"), done); });
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(r["userMessage"]["version"], (Json{{"turn", u1}, {"index", 3}, {"count", 3}}));
  ASSERT_TRUE(waitIdle(chat));
  EXPECT_EQ(askedWith(server.requests().back().json()), (std::vector<std::string>{"q1 edited"}));
  // Back on version 1, which by now also carries the q3 exchange, so 6 messages with a3 last, and
  // the chat's messageCount follows what is shown.
  shown = engine->actions().showVersion(chat, u1, 1);
  ASSERT_TRUE(shown["success"].get<bool>());
  msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[5]["content"], "a3");
  EXPECT_EQ(chatOf(chat)["messageCount"], 6);

  // Refusals change nothing.
  EXPECT_EQ(engine->actions().showVersion(chat, u1, 9)["error"], "版本不存在");
  EXPECT_EQ(await([&](auto d) {
              engine->runs().regenerate(chat, u1, std::nullopt, std::nullopt, Json("  "), d);
            })["error"],
            "消息内容不能为空");
  EXPECT_EQ(messagesOf(chat).size(), 6u);
}

TEST_F(ChatOperationsTest, DeletionsAreUndoneExactlyWhileTheirWindowLasts) {
  std::string chat = newChat();
  auto [u1, a1] = exchange(chat, "q1", "a1");
  exchange(chat, "q2", "a2");
  auto before = messagesOf(chat);
  Json chatBefore = chatOf(chat);

  // Deleting a1 removes only that message, leaving 3 of the 4, and returns a string token that can
  // undo it.
  Json deleted = engine->actions().deleteMessage(chat, a1);
  ASSERT_TRUE(deleted["success"].get<bool>());
  ASSERT_TRUE(deleted["undoToken"].is_string());
  EXPECT_EQ(messagesOf(chat).size(), 3u);
  ASSERT_TRUE(engine->actions().undoDelete(deleted["undoToken"])["success"].get<bool>());
  // Undo restores both the messages and the chat record exactly, counts included.
  EXPECT_EQ(messagesOf(chat), before);
  EXPECT_EQ(chatOf(chat), chatBefore);

  std::string other = newChat();
  // Deleting the chat with true also gives an undo token, and the other remaining chat is proposed
  // as the next active one.
  Json gone = engine->deleteChat(chat, true);
  ASSERT_TRUE(gone["success"].get<bool>());
  EXPECT_EQ(gone["nextActiveChatId"], other);
  EXPECT_TRUE(chatOf(chat).is_null());
  ASSERT_TRUE(engine->actions().undoDelete(gone["undoToken"])["success"].get<bool>());
  EXPECT_EQ(chatOf(chat), chatBefore);
  EXPECT_EQ(messagesOf(chat), before);

  // A token works only once: a second undo reports messages.undoExpired.
  Json late = engine->actions().undoDelete(gone["undoToken"]);
  EXPECT_FALSE(late["success"].get<bool>());
  EXPECT_EQ(late["errorKey"], "messages.undoExpired");
}

// A stored assistant message with no user message before it: regenerate refuses with an error and
// deletes nothing.
TEST_F(ChatOperationsTest, RegenerateWithoutUserMessageDeletesNothing) {
  std::string chat = newChat();
  Json lone{{"id", "a-lone"}, {"content", "hello"}, {"role", "assistant"}, {"status", "completed"}, {"timestamp", 5}};
  ASSERT_TRUE(storage->messages.createMessageFromObject(chat, lone));
  Json r = await([&](auto done) { engine->runs().regenerate(chat, "a-lone", std::nullopt, std::nullopt, std::nullopt, done); });
  EXPECT_EQ(r["error"], "未找到对应的用户消息");
  EXPECT_EQ(messagesOf(chat).size(), 1u);

  // A message from another chat and an unknown id are refused, each with its own error.
  Json other = await([&](auto done) { engine->runs().regenerate(newChat(), "a-lone", std::nullopt, std::nullopt, std::nullopt, done); });
  EXPECT_EQ(other["error"], "消息不属于指定会话");
  Json missing = await([&](auto done) { engine->runs().regenerate(chat, "nope", std::nullopt, std::nullopt, std::nullopt, done); });
  EXPECT_EQ(missing["error"], "指定的消息不存在");
}

TEST_F(ChatOperationsTest, BusyChatRefusesMessageActionsButNotSends) {
  std::string chat = newChat();
  auto [u1, a1] = exchange(chat, "q1", "a1");
  ScriptedResponse slow = paced({textChunk("x")}, 0);
  // The 3-second stall after the first chunk keeps the run, and so the chat, busy during the
  // checks below.
  slow.stallFor = std::chrono::seconds(3);
  server.enqueue(slow);
  send(chat, "q2");
  ASSERT_TRUE(busy.isBusy(chat));
  const std::string busyText = "该会话正在处理消息，请稍后再试";
  // Delete and edit return the busy text, while regenerate reports the errorKey chat.processing.
  EXPECT_EQ(engine->actions().deleteMessage(chat, u1)["error"], busyText);
  EXPECT_EQ(engine->actions().editMessage(chat, u1, "new")["error"], busyText);
  EXPECT_EQ(await([&](auto d) { engine->runs().regenerate(chat, a1, std::nullopt, std::nullopt, std::nullopt, d); })["errorKey"],
            "chat.processing");
  server.enqueue(answer("parallel"));
  // A new send is still accepted while the chat is busy.
  send(chat, "q3");
  // Stop ends the stalled run, so the chat goes idle without waiting out the stall, and deletion
  // is allowed again.
  engine->runs().stop(chat);
  ASSERT_TRUE(waitIdle(chat));
  EXPECT_TRUE(engine->actions().deleteMessage(chat, u1)["success"].get<bool>());
}

TEST_F(ChatOperationsTest, EditRules) {
  std::string chat = newChat();
  auto [u1, a1] = exchange(chat, "hi", "hello");
  EXPECT_EQ(engine->actions().editMessage(chat, u1, "  ")["error"], "消息内容不能为空");

  const std::string sixty(60, 'z');
  Json r = engine->actions().editMessage(chat, u1, sixty);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  // short keeps the first 50 characters and adds "...", so 60 z characters give 50 z characters
  // followed by the dots.
  EXPECT_EQ(r["message"]["short"], std::string(50, 'z') + "...");
  EXPECT_EQ(messagesOf(chat)[0]["content"], sixty);
  // The single request is the exchange's answer.
  EXPECT_EQ(server.requestCount(), 1u);  // an edit never starts a run

  // Images stay with the message.
  Json image{{"type", "image"}, {"imageId", 3}, {"alt", "p.png"}, {"mimeType", "image/png"}};
  // Content may be a list of text and image parts; short is built from the text part alone.
  r = engine->actions().editMessage(chat, u1, Json::array({"caption", image}));
  ASSERT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(messagesOf(chat)[0]["content"], Json::array({"caption", image}));
  EXPECT_EQ(messagesOf(chat)[0]["short"], "caption");
}

TEST_F(ChatOperationsTest, ConversationOperations) {
  std::string chat = newChat();
  Json c = chatOf(chat);
  EXPECT_EQ(c["model"], "m1");
  EXPECT_EQ(c["provider"], "fake");
  // A new chat takes the model and provider from the fixture and a history limit of 10.
  EXPECT_EQ(c["historyMsgCount"], 10);

  // A cleared number is removed, so the default applies again.
  ASSERT_TRUE(storage->chatData.updateChat(chat, Json{{"temperature", 0.2}, {"topP", 0.9}})["success"]);
  EXPECT_EQ(chatOf(chat)["temperature"], 0.2);
  // Setting a field to null removes it rather than storing null, and topP stays untouched.
  ASSERT_TRUE(storage->chatData.updateChat(chat, Json{{"temperature", nullptr}})["success"]);
  EXPECT_FALSE(chatOf(chat).contains("temperature"));
  EXPECT_EQ(chatOf(chat)["topP"], 0.9);

  exchange(chat, "q", "a");
  Json exported = storage->chatData.exportChatHistory();
  ASSERT_EQ(exported["data"].size(), 1u);
  EXPECT_EQ(exported["data"][0]["messages"].size(), 2u);

  // For chat id "0" the default model config is returned.
  Json model = engine->currentModelConfig("0");
  EXPECT_EQ(model["model"], "m1");
  // Once the provider's selected models leave out m1, the chat's model is reported as unavailable,
  // with the model and provider named in the error.
  provider.selectedModels = {"other"};
  model = engine->currentModelConfig(chat);
  EXPECT_EQ(model["error"], "模型「m1」在服务商「Fake」中不可用。请前往设置页面选择其他模型。");

  Json next = engine->deleteChat(chat, true);
  // With no chat left, the next active id falls back to "0".
  EXPECT_EQ(next["nextActiveChatId"], "0");
  EXPECT_EQ(next["deletedChatId"], chat);
  EXPECT_TRUE(messagesOf(chat).empty());
}

TEST_F(ChatOperationsTest, HistoryLimitAndKeywordMemory) {
  std::string chat = newChat();
  exchange(chat, "q1", "a1");
  exchange(chat, "q2", "a2");
  // With historyMsgCount 3, only the latest three messages are sent: q2, a2 and the new question.
  ASSERT_TRUE(storage->chatData.updateChat(
      chat, Json{{"historyMsgCount", 3},
                 {"systemPrompt", "Be kind."},
                 {"memoryTable", Json::array({{{"keyword", "tea"}, {"content", "User likes green tea."}}})}})["success"]);
  memory->setMemory("Name: Ada");
  server.enqueue(answer("ok"));
  send(chat, "Which TEA?");
  ASSERT_TRUE(waitIdle(chat));
  Json body = server.requests().back().json();
  auto& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 4u) << msgs.dump();  // system + the latest three
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[0]["content"],
            "Be kind.\n\n以下是关于当前用户的记忆信息，请在回复时参考：\nName: Ada\n\nUser likes green tea.");
  EXPECT_EQ(msgs[1]["content"], "q2");
  EXPECT_EQ(msgs[3]["content"], "Which TEA?");
}

TEST_F(ChatOperationsTest, TitleAfterFirstExchangeOnly) {
  settings["enableAiSummary"] = true;
  std::string chat = newChat();
  server.enqueue(answer("Paris is nice."));
  // The title reply wraps a label prefix and quotes inside its JSON title field; the stored short
  // is the bare title, so both are stripped.
  server.enqueue(completion(R"({"title":"标题：\"巴黎旅行\""})"));
  send(chat, "Trip to Paris?");
  ASSERT_TRUE(loop.runUntil([&] { return chatOf(chat)["short"] == "巴黎旅行"; })) << chatOf(chat).dump();
  // Request 0 is the answer and request 1 is the title, sent at temperature 0.3 with the exchange
  // written out as User and Assistant lines.
  Json titleReq = server.requests().at(1).json();
  EXPECT_EQ(titleReq["temperature"], 0.3);
  EXPECT_NE(titleReq.dump().find("User: Trip to Paris?\\n\\nAssistant: Paris is nice."), std::string::npos);
  // The title is asked for in the conversation's language, not in a fixed one.
  EXPECT_NE(titleReq["messages"][0]["content"].get<std::string>().find("language the user writes in"), std::string::npos);

  exchange(chat, "more", "sure");
  loop.runUntil([] { return false; }, std::chrono::milliseconds(150));
  // Three requests in all: the first answer, its title and the second answer.
  EXPECT_EQ(server.requestCount(), 3u);  // titled chats are not retitled
  EXPECT_EQ(chatOf(chat)["short"], "巴黎旅行");
}

TEST_F(ChatOperationsTest, TitleSkipsAndRejections) {
  // Off: no request at all.
  std::string chat = newChat();
  // With summaries off, the exchange makes only its answer request.
  exchange(chat, "q", "a");
  loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(server.requestCount(), 1u);

  settings["enableAiSummary"] = true;
  // A chat that already has a title is skipped with a reason, and so is one with fewer than 2
  // messages.
  Json r = await([&](auto d) { engine->titles().summarize(newChat("Mine"), std::nullopt, std::nullopt, d); });
  EXPECT_EQ(r["reason"], "会话已有标题");
  r = await([&](auto d) { engine->titles().summarize(newChat(), std::nullopt, std::nullopt, d); });
  EXPECT_EQ(r["reason"], "消息数量不足，需要至少2条消息");

  std::string tooLong;
  // A title of 51 characters is refused as too long, and short stays empty.
  for (int i = 0; i < 51; ++i) tooLong += "长";
  server.enqueue(completion(Json{{"title", tooLong}}.dump()));
  r = await([&](auto d) { engine->titles().summarize(chat, std::nullopt, std::nullopt, d); });
  EXPECT_EQ(r["error"], "标题过长");
  EXPECT_EQ(chatOf(chat)["short"], "");

  // Corner brackets are kept as part of the title, unlike the quotes stripped earlier.
  server.enqueue(completion(R"({"title":"「旅行」"})"));
  r = await([&](auto d) { engine->titles().summarize(chat, std::nullopt, std::nullopt, d); });
  EXPECT_EQ(r["title"], "「旅行」");
}

TEST_F(ChatOperationsTest, AChatWithoutATitleShowsTheStartOfItsFirstQuestion) {
  settings["enableAiSummary"] = true;
  auto shownTitle = [&](const std::string& id) {
    return storage->chatData.getChat(id)["chat"]["title"];
  };
  std::string chat = newChat();
  EXPECT_EQ(shownTitle(chat), "");
  const std::string question = "How do   I repot a\nmonstera that has outgrown its pot without hurting the roots?";
  server.enqueue(answer("Carefully."));
  // The title request fails with status 500, so short stays empty.
  server.enqueue(ScriptedResponse::json(500, Json{{"error", {{"message", "title service down"}}}}));
  send(chat, question);
  ASSERT_TRUE(waitIdle(chat));
  // Wait until the title request has been made, then give its failure time to be handled.
  ASSERT_TRUE(loop.runUntil([&] { return server.requestCount() >= 2; }));
  loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(chatOf(chat)["short"], "");
  // Runs of whitespace collapse to single spaces, and the question is cut to 50 characters with
  // "..." added.
  EXPECT_EQ(shownTitle(chat), "How do I repot a monstera that has outgrown its po...");

  // A made or typed title wins.
  ASSERT_TRUE(storage->chatData.updateChat(chat, Json{{"short", "Plants"}})["success"]);
  EXPECT_EQ(shownTitle(chat), "Plants");
}

// A process killed mid-answer leaves messages in an active status; the next start ends
// them the way Stop would, so no answer spins forever.
TEST_F(ChatOperationsTest, InterruptedAnswersAreSettledAtStart) {
  std::string chat = newChat();
  auto put = [&](const std::string& id, Json fields) {
    // put writes raw rows; the timestamp comes from the id's last character, so a1 to a4 sort in
    // that order.
    Json m = {{"id", id}, {"chatId", chat}, {"role", "assistant"}, {"timestamp", 100 + static_cast<int>(id.back())}};
    m.update(fields);
    storage->store.table("zv_messages").put(m);
  };
  put("a1", {{"content", "half an answer"}, {"status", "generating"}});
  put("a2", {{"content", ""}, {"status", "waiting"}});
  put("a3", {{"content", ""}, {"thinkContent", "pondering"}, {"status", "thinking"}});
  put("a4", {{"content", "done"}, {"status", "completed"}});
  // The three rows in an active status are settled, and the completed a4 is left alone.
  EXPECT_EQ(engine->runs().settleInterruptedAnswers(), 3u);
  std::map<std::string, Json> byId;
  for (auto& m : messagesOf(chat)) byId[m["id"]] = m;
  // An answer with content or thinking becomes completed, while the empty waiting one becomes an
  // error carrying the stopped text.
  EXPECT_EQ(byId["a1"]["status"], "completed");
  EXPECT_EQ(byId["a2"]["status"], "error");
  EXPECT_EQ(byId["a2"]["errorMsg"], kStoppedText);
  EXPECT_EQ(byId["a3"]["status"], "completed");
  EXPECT_EQ(byId["a4"]["status"], "completed");
  EXPECT_FALSE(byId["a4"].contains("errorMsg"));
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(byId[id]["stopped"], true) << id;
  EXPECT_FALSE(byId["a4"].contains("stopped"));
  // Nothing left to settle the second time.
  EXPECT_EQ(engine->runs().settleInterruptedAnswers(), 0u);
}
