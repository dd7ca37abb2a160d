// Stop, a chat's deletion and the engine's end cancel what waits on the network: a send
// waiting for its tools, a streaming run, a title request.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace zv::engine;
using namespace zv::engine::test;
using zv::Json;

namespace {

enum class Cancel { Stop, DeleteChat, Exit };
const char* nameOf(Cancel how) {
  switch (how) {
    case Cancel::Stop: return "stop";
    case Cancel::DeleteChat: return "delete";
    case Cancel::Exit: return "exit";
  }
  return "";
}

// A stream that sends one piece and then stays open and silent.
ScriptedResponse stalledAfter(const std::string& text) {
  ScriptedResponse r = paced({textChunk(text)}, 0);
  r.stallFor = std::chrono::seconds(60);
  return r;
}

}  // namespace

class CancellationTest : public EngineFixture {
 protected:
  void cancel(Cancel how, const std::string& chat) {
    switch (how) {
      case Cancel::Stop:
        EXPECT_EQ(engine->runs().stop(chat)["stopped"], 1);
        break;
      case Cancel::DeleteChat:
        EXPECT_TRUE(engine->deleteChat(chat, false)["success"].get<bool>());
        break;
      case Cancel::Exit:
        engine.reset();
        break;
    }
  }

  // Turns the loop for a while, so that anything late has had its chance.
  void settle() { loop.runUntil([] { return false; }, std::chrono::milliseconds(150)); }

  Json storedMessage(const std::string& id) {
    auto r = storage->messages.getMessage(id);
    return r && r.value() ? *r.value() : Json();
  }
};

// While the chat's MCP servers are still asked for their tools, nothing has gone to the
// model yet: a Stop ends the empty answer as stopped, the send reports what it wrote,
// and tools arriving afterwards start nothing.
TEST_F(CancellationTest, ASendWaitingForItsToolsEndsWithoutAskingTheModel) {
  for (Cancel how : {Cancel::Stop, Cancel::DeleteChat, Cancel::Exit}) {
    SCOPED_TRACE(nameOf(how));
    if (!engine) buildEngine();
    std::function<void(std::optional<zv::tools::ToolSet>)> toolsArrive;
    mcpTools = [&](const std::string&, std::function<void(std::optional<zv::tools::ToolSet>)> done) {
      toolsArrive = std::move(done);
    };
    const std::string chat = newChat();
    std::optional<Json> sent;
    engine->runs().send(chat, "q", std::nullopt, std::nullopt, [&](Json r) { sent = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(toolsArrive); }));
    EXPECT_TRUE(busy.isBusy(chat));
    const auto before = messagesOf(chat);
    ASSERT_EQ(before.size(), 2u);
    const std::string answerId = before[1]["id"];

    cancel(how, chat);
    if (how == Cancel::Exit) {
      settle();
      EXPECT_FALSE(sent.has_value()) << "nothing answers after the engine's end";
    } else {
      ASSERT_TRUE(loop.runUntil([&] { return sent.has_value(); }));
      EXPECT_TRUE((*sent)["success"].get<bool>()) << sent->dump();
      EXPECT_EQ((*sent)["assistantMessage"]["id"], answerId);
      EXPECT_TRUE(waitIdle(chat));
    }
    if (how == Cancel::Stop) {
      Json answer = storedMessage(answerId);
      EXPECT_EQ(answer["status"], "error");
      EXPECT_EQ(answer["errorMsg"], kStoppedText);
      EXPECT_EQ(answer["stopped"], true);
    }
    toolsArrive(std::nullopt);
    settle();
    EXPECT_EQ(server.requestCount(), 0u);
    if (engine) {
      EXPECT_EQ(engine->runs().activeRuns(), 0u);
    }
    mcpTools = nullptr;
  }
}

// A streaming run: the request is cancelled at once (the server's stalled stream would
// otherwise hold it for a minute) and what arrived is kept.
TEST_F(CancellationTest, AStreamingRunStopsAndKeepsWhatArrived) {
  for (Cancel how : {Cancel::Stop, Cancel::DeleteChat, Cancel::Exit}) {
    SCOPED_TRACE(nameOf(how));
    if (!engine) buildEngine();
    const std::string chat = newChat();
    server.enqueue(stalledAfter("partial"));
    Json sent = send(chat, "q");
    const std::string answerId = sent["assistantMessage"]["id"];
    ASSERT_TRUE(loop.runUntil([&] { return storedMessage(answerId).value("content", "") == "partial"; }));

    cancel(how, chat);
    if (how == Cancel::Exit) {
      settle();
      // The end writes nothing more: the next start settles the answer it cut off.
      EXPECT_EQ(storedMessage(answerId)["status"], "generating");
      buildEngine();
      EXPECT_EQ(engine->runs().settleInterruptedAnswers(), 1u);
      EXPECT_EQ(storedMessage(answerId)["status"], "completed");
      continue;
    }
    ASSERT_TRUE(waitIdle(chat)) << "the run ends at once, not when the stream times out";
    if (how == Cancel::DeleteChat) {
      EXPECT_TRUE(chatOf(chat).is_null());
      continue;
    }
    Json answer = storedMessage(answerId);
    EXPECT_EQ(answer["content"], "partial");
    EXPECT_EQ(answer["status"], "completed");
    EXPECT_EQ(answer["stopped"], true);
  }
}

// Runs of other chats go on; only the cancelled chat's flows end.
TEST_F(CancellationTest, StopEndsOnlyTheChatsOwnRuns) {
  const std::string first = newChat();
  const std::string second = newChat();
  server.enqueue(stalledAfter("one"));
  send(first, "q1");
  ASSERT_TRUE(server.waitForRequests(1));
  server.enqueue(paced({textChunk("two"), finishChunk("stop")}, 200));
  send(second, "q2");
  EXPECT_EQ(engine->runs().stop(first)["stopped"], 1);
  EXPECT_EQ(engine->runs().stop("no-such-chat")["stopped"], 0);
  ASSERT_TRUE(waitIdle(first));
  ASSERT_TRUE(waitIdle(second));
  EXPECT_EQ(messagesOf(second)[1]["content"], "two");
  EXPECT_FALSE(messagesOf(second)[1].contains("stopped"));
}

// A title waits for the model: deleting the chat cancels the request and writes nothing;
// the engine's end drops it without an answer.
TEST_F(CancellationTest, ATitleRequestEndsWithItsChatOrTheEngine) {
  settings["enableAiSummary"] = true;
  for (Cancel how : {Cancel::DeleteChat, Cancel::Exit}) {
    SCOPED_TRACE(nameOf(how));
    if (!engine) buildEngine();
    const std::string chat = newChat();
    const std::size_t before = server.requestCount();
    server.enqueue(ScriptedResponse::sse(textChunk("a") + finishChunk("stop")));
    // The title asked for after the answer, and the one asked for here, both stall.
    for (int i = 0; i < 2; ++i) {
      ScriptedResponse slow;
      slow.headers = {{"Content-Type", "application/json"}};
      slow.chunked = true;  // the body never ends
      slow.stallFor = std::chrono::seconds(60);
      server.enqueue(slow);
    }
    send(chat, "q");
    ASSERT_TRUE(waitIdle(chat));
    std::optional<Json> titled;
    engine->titles().summarize(chat, std::nullopt, std::nullopt, [&](Json r) { titled = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return server.requestCount() == before + 3; }));
    EXPECT_EQ(engine->titles().pending(), 2u);

    cancel(how, chat);
    if (how == Cancel::Exit) {
      settle();
      EXPECT_FALSE(titled.has_value());
      continue;
    }
    ASSERT_TRUE(loop.runUntil([&] { return titled.has_value(); }));
    EXPECT_FALSE((*titled)["success"].get<bool>()) << titled->dump();
    EXPECT_EQ((*titled)["error"], "生成标题失败");
    ASSERT_TRUE(loop.runUntil([&] { return engine->titles().pending() == 0; }));
  }
}
