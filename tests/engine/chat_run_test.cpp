/*
 * Runs whole chats through the engine fixture against a scripted streaming server, then checks
 * what was stored. The checks cover message text and status sequences, tool messages, error texts
 * and log lines, the fifty-step tool limit, sends that overlap, a write that fails when the disk
 * is full, and stopping a run. Each test first queues or installs server responses. It then
 * creates a chat, sends a prompt and waits until the busy mark is cleared and no run is active.
 * Only then does it read stored messages or the fixture's write log. The two helpers collapse
 * repeated states, so assertions compare the order of distinct values, not how many writes
 * happened.
 */
#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "util/log.hpp"

#include "engine_fixture.hpp"
#include "support/list_window.hpp"

using namespace zv::engine;
using namespace zv::engine::test;
using zv::Json;
namespace tools = zv::tools;

namespace {

// Collapses only adjacent equal "content" values in a message's write history, with a missing
// field read as "". For example, "", "", "He", "He", "Hello" gives {"", "He", "Hello"}, while "A",
// "B", "A" stays three entries. Assertions therefore do not depend on how often an unchanged row
// was rewritten.
std::vector<std::string> contents(const std::vector<Json>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) {
    std::string c = s.value("content", std::string());
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

// Collapses the same way on "status". For example, waiting, generating, generating, completed
// gives {waiting, generating, completed}.
std::vector<std::string> statuses(const std::vector<Json>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) {
    std::string c = s.value("status", std::string());
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

// The tool answers synchronously through done with "echo:<text>@<chatId>", so a test sees both its
// input and the chat it ran in. The schema's minLength of 1 makes {"text":""} fail validation, and
// the per-field validation text is what the refused-input test searches for. The optional counter
// counts only real executions. The empty ToolCancel that is returned means there is nothing to
// cancel.
tools::ToolDefinition echoTool(int* calls = nullptr) {
  tools::ToolDefinition t;
  t.description = "Echoes the text.";
  t.inputSchema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string","minLength":1}},"required":["text"]})");
  t.validationTexts["text"] = "请输入文本。";
  t.execute = [calls](const Json& input, const tools::ToolExecutionContext& ctx, tools::ToolDone done) -> tools::ToolCancel {
    if (calls) ++*calls;
    done("echo:" + input["text"].get<std::string>() + "@" + ctx.chatId);
    return {};
  };
  return t;
}

}  // namespace

class ChatRunTest : public EngineFixture {};

TEST_F(ChatRunTest, ThreeChunksStreamIntoOneMessage) {
  // Four SSE pieces arrive 25 ms apart: three text deltas, then a finish chunk with reason stop
  // and the fixture's fixed usage.
  server.enqueue(paced({textChunk("He"), textChunk("ll"), textChunk("o"), finishChunk("stop")}));
  std::string chat = newChat();
  Json sent = send(chat, "hi");
  // send's reply arrives while the paced stream is still open, so the chat is still marked busy.
  EXPECT_TRUE(busy.isBusy(chat));
  std::string aid = sent["assistantMessage"]["id"];
  ASSERT_TRUE(waitIdle(chat));

  auto states = historyOf(aid);
  // The first text rewrites the message; later pieces are stored beside it (windows see
  // them at once) until the answer settles.
  EXPECT_EQ(contents(states), (std::vector<std::string>{"", "He", "Hello"}));
  EXPECT_EQ(statuses(states), (std::vector<std::string>{"waiting", "generating", "completed"}));
  auto msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[1]["content"], "Hello");
  // 15 is the total_tokens that finishChunk always reports, 10 prompt plus 5 completion.
  EXPECT_EQ(msgs[1]["usage"]["totalTokens"], 15);
  // "chatcmpl-1" is the id chunkOf stamps on every chunk.
  EXPECT_EQ(msgs[1]["raw"]["id"], "chatcmpl-1");
  EXPECT_EQ(msgs[1]["raw"]["headers"].value("content-type", ""), "text/event-stream");
  EXPECT_EQ(msgs[1]["messages"][0]["role"], "assistant");
  EXPECT_FALSE(busy.isBusy(chat));

  // The request carried the settings defaults.
  Json body = server.requests().at(0).json();
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["messages"].back()["content"], "hi");
}

// An answer arriving as one piece of a megabyte is stored as it arrived (the run keeps
// fewer copies of it, none may lose or change a byte).
TEST_F(ChatRunTest, ALargeAnswerInOnePieceIsStoredAsItArrived) {
  std::string text;
  // Adds numbered rows containing quotes, a backslash, CJK text and an emoji until the text
  // reaches at least 1 MiB (1 << 20 bytes). This exercises JSON escaping and multibyte UTF-8.
  // Every row ends in "\n".
  for (int i = 0; text.size() < (1u << 20); ++i) text += "row " + std::to_string(i) + " \"q\" \\ 字🎉\n";
  server.enqueue(paced({textChunk("Start. "), textChunk(text), finishChunk("stop")}));
  std::string chat = newChat();
  send(chat, "big");
  ASSERT_TRUE(waitIdle(chat));
  auto msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 2u);
  const std::string expected = "Start. " + text.substr(0, text.size() - 1);  // the last line break is trimmed
  // EXPECT_TRUE is used instead of EXPECT_EQ, so a failure does not print both megabyte strings.
  EXPECT_TRUE(msgs[1]["content"] == expected);
  EXPECT_EQ(msgs[1]["status"], "completed");
  // The message kept for the model holds the untrimmed text, final line break included, unlike
  // content.
  EXPECT_TRUE(msgs[1]["messages"][0]["content"][0]["text"] == "Start. " + text);
  EXPECT_TRUE(msgs[1]["raw"]["messages"] == msgs[1]["messages"]);
}

TEST_F(ChatRunTest, ThinkTagsBecomeReasoning) {
  // Both think tags are split across chunks, so reasoning must be joined across pieces: "ponder" +
  // "ing" gives "pondering".
  server.enqueue(paced({textChunk("<think>ponder"), textChunk("ing</think>"), textChunk("Answer"), finishChunk("stop")}));
  std::string chat = newChat();
  std::string aid = send(chat, "q")["assistantMessage"]["id"];
  ASSERT_TRUE(waitIdle(chat));
  auto st = statuses(historyOf(aid));
  // Only checks that "thinking" shows up somewhere in the distinct statuses, not where.
  EXPECT_NE(std::find(st.begin(), st.end(), "thinking"), st.end());
  auto msgs = messagesOf(chat);
  EXPECT_EQ(msgs[1]["content"], "Answer");
  EXPECT_EQ(msgs[1]["thinkContent"], "pondering");
  EXPECT_EQ(msgs[1]["status"], "completed");
}

TEST_F(ChatRunTest, TextToolTextMakesSegmentsAndAToolMessage) {
  std::vector<std::string> lines;
  // Keeps only [TOOL-DEBUG] lines. The sink is removed before the log checks below.
  auto sink = zv::log::addSink([&](const zv::log::Record& r) {
    if (r.message.find("[TOOL-DEBUG]") != std::string::npos) lines.push_back(r.message);
  });
  int calls = 0;
  extraTools.set("echo", echoTool(&calls));
  // The first step streams text "A" and a call to echo with id call_1, ending with tool_calls, so
  // the engine runs the tool and asks again. The second step answers "B" and stops.
  server.enqueue(paced({textChunk("A"), toolChunk("call_1", "echo", R"({"text":"x"})"), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("B"), finishChunk("stop")}));
  std::string chat = newChat();
  std::string aid = send(chat, "go")["assistantMessage"]["id"];
  ASSERT_TRUE(waitIdle(chat));
  EXPECT_EQ(calls, 1);

  auto msgs = messagesOf(chat);
  // The four stored messages are the user prompt, the first assistant segment "A", the tool
  // message and the second assistant segment "B".
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["id"], aid);
  EXPECT_EQ(msgs[1]["content"], "A");
  // Usage is kept only on the last segment, as checked again for msgs[3].
  EXPECT_FALSE(msgs[1].contains("usage"));
  EXPECT_EQ(msgs[2]["role"], "tool");
  EXPECT_EQ(msgs[2]["status"], "completed");
  EXPECT_EQ(msgs[2]["short"], "[工具] echo");
  EXPECT_EQ(msgs[2]["toolInvocation"]["output"]["value"], "echo:x@" + chat);
  EXPECT_EQ(msgs[3]["content"], "B");
  EXPECT_TRUE(msgs[3].contains("usage"));
  // The last message keeps every message of the run for the model, in `messages` and in `raw`.
  ASSERT_EQ(msgs[3]["messages"].size(), 3u) << msgs[3]["messages"];
  EXPECT_EQ(msgs[3]["messages"][1]["role"], "tool");
  EXPECT_EQ(msgs[3]["messages"][2]["content"][0]["text"], "B");
  EXPECT_EQ(msgs[3]["raw"]["messages"], msgs[3]["messages"]);
  // The tool snapshot was written once, not per chunk.
  EXPECT_EQ(historyOf(msgs[2]["id"]).size(), 1u);

  // The second request carried the call and its result.
  Json second = server.requests().at(1).json();
  auto& m = second["messages"];
  // Each tool-role entry overwrites sawResult, so it reflects the last tool message in the second
  // request.
  bool sawResult = false;
  for (auto& x : m)
    if (x["role"] == "tool") sawResult = x["content"] == "echo:x@" + chat;
  EXPECT_TRUE(sawResult) << m.dump();

  // The end of the run logs each step with its calls and results, and each message for the model.
  zv::log::removeSink(sink);
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // Sizes, not the model's or the tool's words.
  EXPECT_TRUE(logged("[TOOL-DEBUG] step[0]: finishReason=tool-calls, toolCalls=1, toolResults=1, text=1 chars"));
  EXPECT_TRUE(logged("[TOOL-DEBUG]   toolCall: name=echo, id=call_1, input=12 bytes"));
  // Only the prefix is checked, since the output part logs a size rather than the tool's words.
  EXPECT_TRUE(logged("[TOOL-DEBUG]   toolResult: name=echo, id=call_1, output="));
  EXPECT_TRUE(logged("[TOOL-DEBUG] step[1]: finishReason=stop, toolCalls=0, toolResults=0, text=1 chars"));
  EXPECT_TRUE(logged("[TOOL-DEBUG] response.msg[1]: role=tool, content=[tool-result]"));
}

TEST_F(ChatRunTest, APreliminaryResultThenTheFinalOneUpdateOneToolMessage) {
  tools::ToolDefinition slow;
  slow.description = "Reports progress, then answers.";
  // Captures this to reach the fixture's loop. The final result is sent 100 ms after the
  // preliminary one.
  slow.execute = [this](const Json&, const tools::ToolExecutionContext& ctx, tools::ToolDone done) -> tools::ToolCancel {
    ctx.preliminary("half way");
    loop.after(std::chrono::milliseconds(100), [done] { done("all done"); });
    return {};
  };
  extraTools.set("slow", slow);
  server.enqueue(paced({toolChunk("call_1", "slow", "{}"), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("B"), finishChunk("stop")}));
  std::string chat = newChat();
  send(chat, "go");
  ASSERT_TRUE(waitIdle(chat));

  std::vector<Json> toolMessages;
  for (const auto& m : messagesOf(chat))
    if (m["role"] == "tool") toolMessages.push_back(m);
  ASSERT_EQ(toolMessages.size(), 1u);
  auto states = historyOf(toolMessages[0]["id"]);
  // Exactly two writes are expected for the tool message: the preliminary state, then the final
  // one.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["status"], "generating");
  EXPECT_EQ(states[0]["toolInvocation"]["output"]["value"], "half way");
  EXPECT_EQ(states[1]["status"], "completed");
  EXPECT_EQ(states[1]["toolInvocation"]["output"]["value"], "all done");
  // The model is given the final result only.
  Json second = server.requests().at(1).json();
  EXPECT_NE(second.dump().find("all done"), std::string::npos);
  EXPECT_EQ(second.dump().find("half way"), std::string::npos);
}

TEST_F(ChatRunTest, EmptyLastSegmentIsDeletedAndTheFirstKeepsUsage) {
  extraTools.set("echo", echoTool());
  server.enqueue(paced({textChunk("A"), toolChunk("call_1", "echo", R"({"text":"x"})"), finishChunk("tool_calls")}));
  // The second step's text is only whitespace, so its segment is dropped and usage stays on the
  // first assistant message.
  server.enqueue(paced({textChunk("  "), finishChunk("stop")}));
  std::string chat = newChat();
  std::string aid = send(chat, "go")["assistantMessage"]["id"];
  ASSERT_TRUE(waitIdle(chat));
  auto msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["id"], aid);
  EXPECT_TRUE(msgs[1].contains("usage"));
  EXPECT_EQ(msgs[2]["role"], "tool");
}

TEST_F(ChatRunTest, RefusedToolInputIsAFailedCallNotAFailedRun) {
  int calls = 0;
  extraTools.set("echo", echoTool(&calls));
  // An empty text breaks the schema's minLength, so execute never runs and calls stays 0. The run
  // still goes on to the second response.
  server.enqueue(paced({toolChunk("call_1", "echo", R"({"text":""})"), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("sorry"), finishChunk("stop")}));
  std::string chat = newChat();
  send(chat, "go");
  ASSERT_TRUE(waitIdle(chat));
  EXPECT_EQ(calls, 0);
  auto msgs = messagesOf(chat);
  ASSERT_GE(msgs.size(), 3u);
  Json tool;
  // Keeps the last tool-role message found.
  for (auto& m : msgs)
    if (m["role"] == "tool") tool = m;
  EXPECT_NE(tool["toolInvocation"]["output"]["value"].get<std::string>().find("请输入文本。"), std::string::npos);
  EXPECT_EQ(msgs.back()["content"], "sorry");
  EXPECT_EQ(msgs.back()["status"], "completed");
}

TEST_F(ChatRunTest, ErrorTexts) {
  struct Case {
    ScriptedResponse response;
    std::string expected;
  };
  // The first case is a 401 with an OpenAI-style error body, whose message field becomes errorMsg.
  // The second is a plain-text 500, whose whole body becomes errorMsg.
  std::vector<Case> cases = {
      {ScriptedResponse::json(401, Json{{"error", {{"message", "Incorrect API key provided."}, {"type", "invalid_request_error"}}}}),
       "Incorrect API key provided."},
      {ScriptedResponse::text(500, "upstream exploded"), "upstream exploded"},
  };
  for (auto& c : cases) {
    std::vector<std::string> lines;
    // Each case gets a fresh sink that captures every log line. It is removed once the run is
    // idle, so no case sees another's lines.
    auto sink = zv::log::addSink([&](const zv::log::Record& r) { lines.push_back(r.message); });
    server.enqueue(c.response);
    // A new chat per case keeps the message count at exactly two.
    std::string chat = newChat();
    std::string aid = send(chat, "hi")["assistantMessage"]["id"];
    ASSERT_TRUE(waitIdle(chat));
    zv::log::removeSink(sink);
    auto msgs = messagesOf(chat);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1]["status"], "error");
    EXPECT_EQ(msgs[1]["errorMsg"], c.expected);
    EXPECT_FALSE(busy.isBusy(chat));
    // The failure lines name a failed provider call and keep the service's body.
    auto logged = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("[TOOL-DEBUG] error.name=APICallError"));
    EXPECT_TRUE(logged("[TOOL-DEBUG] APICallError.isInstance(error)=true"));
    EXPECT_TRUE(logged("[TOOL-DEBUG] cause.responseBody=")) << c.expected;
  }
}

// One chunk that is not JSON in an otherwise good stream: the answer keeps every piece
// of text that arrived, and its error says what happened in words (with the catalogue
// key) instead of showing the broken chunk.
TEST_F(ChatRunTest, AMalformedChunkIsNamedAndTheTextIsKept) {
  // The second piece is a data line whose JSON string is cut off, so it cannot parse. Its partial
  // "bro" is not expected in the stored content.
  server.enqueue(paced({textChunk("Hello "), "data: {\"choices\":[{\"delta\":{\"content\":\"bro\n\n",
                        textChunk("world"), finishChunk("stop")}));
  std::string chat = newChat();
  send(chat, "hi");
  ASSERT_TRUE(waitIdle(chat));
  auto msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["content"], "Hello world");
  EXPECT_EQ(msgs[1]["status"], "error");
  EXPECT_EQ(msgs[1]["errorMsg"], kMalformedChunkText);
  EXPECT_EQ(msgs[1]["errorKey"], kMalformedChunkKey);
  EXPECT_FALSE(busy.isBusy(chat));
}

TEST_F(ChatRunTest, ToolLoopStopsAfterFiftySteps) {
  extraTools.set("echo", echoTool());
  int n = 0;
  // Every request is answered with a new tool call (call_1, call_2, …) and finish reason
  // tool_calls, so only the engine's step limit ends the run.
  server.setHandler([&](const zv::test::CapturedRequest&) {
    ++n;
    return ScriptedResponse::sse(toolChunk("call_" + std::to_string(n), "echo", R"({"text":"again"})") +
                                 finishChunk("tool_calls"));
  });
  std::string chat = newChat();
  send(chat, "loop");
  // Fifty round trips need more than the default ten seconds.
  ASSERT_TRUE(waitIdle(chat, std::chrono::seconds(60)));
  EXPECT_EQ(server.requestCount(), 50u);
  auto msgs = messagesOf(chat);
  int toolMessages = 0;
  for (auto& m : msgs) {
    if (m["role"] == "tool") ++toolMessages;
    // No message may be left in an active status after the limit cuts the loop off.
    EXPECT_FALSE(isActiveStatus(m["status"].get<std::string>()));
  }
  EXPECT_EQ(toolMessages, 50);
  EXPECT_EQ(msgs[1]["status"], "completed");
}

TEST_F(ChatRunTest, SendWhileAnotherRunStreams) {
  server.setHandler([&](const zv::test::CapturedRequest& req) {
    std::string last = req.json()["messages"].back()["content"];
    // Each answer is "re:" plus the last message's content, paced 40 ms apart, so the three sends
    // overlap.
    return paced({textChunk("re:"), textChunk(last), finishChunk("stop")}, 40);
  });
  std::string chat = newChat();
  std::string other = newChat();
  send(chat, "one");
  send(chat, "two");
  send(other, "three");
  // Checked right after the sends, while both runs of the first chat are still registered.
  EXPECT_EQ(engine->runs().runCount(chat), 2u);
  ASSERT_TRUE(waitIdle(chat));
  ASSERT_TRUE(waitIdle(other));
  std::multiset<std::string> answers;
  for (auto& m : messagesOf(chat))
    if (m["role"] == "assistant") answers.insert(m["content"].get<std::string>());
  EXPECT_EQ(answers.size(), 2u);
  // Accepts two separate answers, or an answer whose request's last user content held both prompts
  // joined by a blank line.
  EXPECT_EQ(answers.count("re:one") + answers.count("re:two") + answers.count("re:one\n\ntwo"), 2u);
  EXPECT_EQ(messagesOf(other)[1]["content"], "re:three");
}

// A write that fails mid-stream (here: the disk is full) settles the answer in "error"
// at once, with the text that arrived: windows see it through their live list while the
// store cannot take it, and it is stored as soon as there is room again.
TEST_F(ChatRunTest, AWriteThatFailsMidStreamSettlesTheAnswerAtOnce) {
  const std::string big(200000, 'x');  // needs new pages where there are none
  // Pieces arrive 300 ms apart, which leaves time to cap the file after "Start " is stored and
  // before the big piece comes.
  server.enqueue(paced({textChunk("Start "), textChunk(big), textChunk("more"), finishChunk("stop")}, 300));
  std::string chat = newChat();
  std::vector<Json> shown;
  zv::storage::ListObserver observer;
  // What a window shows: the deltas applied (a settled answer that could not be stored
  // yet is shown, not read back).
  observer.delta = [&](const zv::storage::ListDelta& d) { zv::test::applyDelta(shown, d); };
  // Subscribing before send lets the shown list receive the answer's rows from the start.
  auto list = storage->messageData.subscribeChatMessages(chat, observer);
  std::string aid = send(chat, "hi")["assistantMessage"]["id"];
  auto storedState = [&] { return storage->store.table("zv_messages").get(aid).value_or(Json::object()); };
  // Waits until the first text is stored, before the large piece arrives.
  ASSERT_TRUE(loop.runUntil([&] { return storedState().value("content", std::string()) == "Start "; }));
  zv::sql::Statement pages(*db, "PRAGMA page_count");
  pages.step();
  // Caps SQLite's max_page_count at the current page count, so any write that needs a new page
  // fails with SQLite's "database or disk is full" error.
  db->exec("PRAGMA max_page_count=" + std::to_string(pages.getInt(0)));

  ASSERT_TRUE(waitIdle(chat));
  auto shownAnswer = [&] {
    for (const auto& row : shown)
      if (row.value("id", std::string()) == aid) return row;
    return Json::object();
  };
  ASSERT_TRUE(loop.runUntil([&] { return shownAnswer().value("status", std::string()) == "error"; }))
      << shownAnswer().dump().substr(0, 300);
  EXPECT_NE(shownAnswer().value("errorMsg", std::string()).find("disk is full"), std::string::npos);
  EXPECT_EQ(shownAnswer().value("content", std::string()), "Start " + big);
  EXPECT_EQ(storedState().value("status", std::string()), "generating");  // no room yet

  // Raising the cap lets the pending write go through. The wait below gives it up to 20 s.
  db->exec("PRAGMA max_page_count=1073741823");
  ASSERT_TRUE(loop.runUntil([&] { return storedState().value("status", std::string()) == "error"; },
                            std::chrono::seconds(20)));
  EXPECT_EQ(storedState().value("content", std::string()), "Start " + big);
  EXPECT_NE(storedState().value("errorMsg", std::string()).find("disk is full"), std::string::npos);
  // Once the write succeeds, no message is left waiting to be settled.
  EXPECT_FALSE(storage->messages.hasUnsettledMessages());
}

TEST_F(ChatRunTest, StopMidTextKeepsWhatArrived) {
  ScriptedResponse r = paced({textChunk("partial")}, 0);
  // The stream sends "partial", then stalls for 5 s without a finish chunk, so only stop can end
  // the run.
  r.stallFor = std::chrono::seconds(5);
  server.enqueue(r);
  settings["enableAiSummary"] = true;
  std::string chat = newChat();
  std::string aid = send(chat, "hi")["assistantMessage"]["id"];
  ASSERT_TRUE(loop.runUntil([&] {
    auto h = historyOf(aid);
    return !h.empty() && h.back()["content"] == "partial";
  }));
  // stop reports how many runs it stopped: one here.
  EXPECT_EQ(engine->runs().stop(chat)["stopped"], 1);
  ASSERT_TRUE(waitIdle(chat, std::chrono::seconds(3)));
  auto msgs = messagesOf(chat);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["content"], "partial");
  // Text had arrived, so the stopped answer counts as completed and is flagged as stopped.
  EXPECT_EQ(msgs[1]["status"], "completed");
  EXPECT_EQ(msgs[1]["stopped"], true);
}

TEST_F(ChatRunTest, StopBeforeAnythingArrivedEndsInErrorWithoutTitle) {
  // Headers are sent but no chunks, so nothing reaches the answer before the stop.
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunked = true;
  r.stallFor = std::chrono::seconds(5);
  server.enqueue(r);
  settings["enableAiSummary"] = true;
  std::string chat = newChat();
  send(chat, "hi");
  // Waits for the request to reach the server, so stop cancels a request that is in flight. The
  // wait's result is not asserted.
  loop.runUntil([&] { return server.requestCount() >= 1; }, std::chrono::seconds(2));
  engine->runs().stop(chat);
  ASSERT_TRUE(waitIdle(chat, std::chrono::seconds(3)));
  auto msgs = messagesOf(chat);
  EXPECT_EQ(msgs[1]["status"], "error");
  EXPECT_EQ(msgs[1]["errorMsg"], kStoppedText);
  EXPECT_EQ(msgs[1]["stopped"], true);
  // Runs the loop 100 ms with a predicate that never holds. This gives a title request time to
  // reach the server if one were made.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(server.requestCount(), 1u);  // no title request
}

TEST_F(ChatRunTest, StopMidToolCallCancelsTheTool) {
  bool cancelled = false;
  tools::ToolDefinition slow;
  slow.description = "never answers";
  // The tool never calls done. Its cancel callback sets the flag, which shows the stop reached the
  // tool.
  slow.execute = [&](const Json&, const tools::ToolExecutionContext&, tools::ToolDone) -> tools::ToolCancel {
    return [&] { cancelled = true; };
  };
  extraTools.set("slow", slow);
  server.enqueue(paced({toolChunk("call_1", "slow", "{}"), finishChunk("tool_calls")}, 0));
  std::string chat = newChat();
  send(chat, "go");
  // Waits until the request was served, one run is active and at least one message was written.
  ASSERT_TRUE(loop.runUntil([&] { return server.requestCount() == 1 && engine->runs().activeRuns() == 1 && !writes.empty(); }));
  // Another 150 ms lets the unpaced tool call be parsed and started before the stop.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(150));
  engine->runs().stop(chat);
  ASSERT_TRUE(waitIdle(chat, std::chrono::seconds(3)));
  EXPECT_TRUE(cancelled);
  auto msgs = messagesOf(chat);
  Json tool;
  for (auto& m : msgs) {
    if (m["role"] == "tool") tool = m;
    EXPECT_FALSE(isActiveStatus(m["status"].get<std::string>())) << m.dump();
  }
  ASSERT_TRUE(tool.is_object());
  // A cancelled tool's output is the fixed cancelled text, not an empty value.
  EXPECT_EQ(tool["toolInvocation"]["output"]["value"], kToolCancelledText);
}
