// Runs whose model calls the tools of MCP servers: the reference server from npm over
// streamable HTTP and over stdio, and scripted servers that do not answer.
#include <gtest/gtest.h>

#include "engine/chat_run.hpp"
#include "engine_fixture.hpp"
#include "support/mcp_reference_server.hpp"
#include "tools/mcp_client_service.hpp"
#include "tools/mcp_database.hpp"
#include "tools/mcp_http_transport.hpp"
#include "tools/mcp_stdio_transport.hpp"
#include "util/secret_store.hpp"

using namespace std::chrono_literals;
using namespace zv::engine::test;
using zv::Json;
using zv::test::CapturedRequest;
using zv::tools::McpServerConfig;
using zv::tools::McpServerInput;
using zv::tools::mcpToolKey;

namespace {

// Adds to EngineFixture a secret store, the MCP database and the MCP client service, and answers
// the engine's per-chat MCP tool lookup through them. Tests register servers, choose tools per
// chat, script the model's turns, then inspect the model requests and the stored messages.
class McpRunTest : public EngineFixture {
 protected:
  // The base SetUp runs first because the secret store uses dir and the database uses storage. The
  // transport factory opens stdio for command servers and HTTP otherwise. The timeouts lambda
  // returns the member on each call, so a test can change timeouts after SetUp and before it
  // sends.
  void SetUp() override {
    EngineFixture::SetUp();
    secrets = std::make_unique<zv::SecretStore>(dir.string(), false);
    mcpDb = std::make_unique<zv::tools::McpDatabase>(storage->store, secrets.get());
    service = std::make_unique<zv::tools::McpClientService>(
        loop, *mcpDb,
        [this](const McpServerConfig& s) -> std::unique_ptr<zv::tools::McpTransport> {
          if (s.isCommand()) return std::make_unique<zv::tools::McpStdioTransport>(loop, s);
          return std::make_unique<zv::tools::McpHttpTransport>(*http, s.url, s.headers);
        },
        [this] { return timeouts; });
    // chatMcpTools works out the tool set of a chat from this fixture's database and service and
    // reports it through done.
    mcpTools = [this](const std::string& chatId, std::function<void(std::optional<zv::tools::ToolSet>)> done) {
      zv::tools::chatMcpTools(*mcpDb, *service, chatId, std::move(done));
    };
  }
  // The engine is dropped before the service because the mcpTools hook it uses reaches *service.
  void TearDown() override {
    engine.reset();
    service.reset();
    EngineFixture::TearDown();
  }

  // Every added server is forced on. A command server also gets consent stored for the exact text
  // commandLineText gives for it. HTTP servers get no consent step.
  McpServerConfig addServer(McpServerInput in) {
    in.enabled = true;
    auto s = mcpDb->addServer(in);
    if (s.isCommand()) mcpDb->giveCommandConsent(s.id, zv::tools::commandLineText(s));
    return s;
  }
  // This is the tool name the model sees. For example, id "s1" and tool "echo" give "mcp_s1_echo".
  // It differs from the mcpToolKey used for chat tool state and from the "mcp:id:tool" name stored
  // on the message.
  std::string toolKey(const McpServerConfig& s, const std::string& tool) { return "mcp_" + s.id + "_" + tool; }

  // Returns the stored tool message of the given call id, or an empty Json when none matches.
  Json toolMessage(const std::string& chat, const std::string& callId) {
    for (auto& m : messagesOf(chat))
      if (m["role"] == "tool" && m["toolInvocation"]["toolCallId"] == callId) return m;
    return Json();
  }
  // Collects the tool results in the order the request carries them. get<std::string> throws if a
  // content is not a string.
  std::vector<std::string> toolResults(const Json& request) {
    std::vector<std::string> out;
    for (const auto& m : request["messages"])
      if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
    return out;
  }

  // An MCP server that lists one tool and never answers its calls (or its initialize).
  void silentServer(zv::test::FakeHttpServer& fake, bool silentInitialize) {
    // Answers initialize with an empty result and tools/list with the single tool "wait".
    // tools/call, and initialize too when silentInitialize is set, gets a chunked SSE body that
    // stalls for 30 s, far beyond the 500 ms timeouts the tests set, so only a timeout or a stop
    // ends it.
    fake.setHandler([silentInitialize](const CapturedRequest& r) {
      Json m = r.json();
      std::string method = m.value("method", "");
      auto answer = [&](Json result) {
        return ScriptedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", std::move(result)}});
      };
      if ((method == "initialize" && silentInitialize) || method == "tools/call") {
        ScriptedResponse r2 = ScriptedResponse::sse("");
        r2.chunked = true;
        r2.stallFor = 30s;
        return r2;
      }
      if (method == "initialize") return answer(Json::object());
      if (method == "tools/list") return answer({{"tools", Json::array({{{"name", "wait"}}})}});
      // Any other method, such as a notification without an id, gets an empty 202.
      return ScriptedResponse::text(202, "");
    });
  }

  std::unique_ptr<zv::SecretStore> secrets;
  std::unique_ptr<zv::tools::McpDatabase> mcpDb;
  std::unique_ptr<zv::tools::McpClientService> service;
  // Defaults unless a test sets toolCall or connect before it sends.
  zv::tools::McpTimeouts timeouts;
};

}  // namespace

// Uses the reference server over streamable HTTP. The chat's tool state also names a server that
// was never added, and that key must not reach the model.
TEST_F(McpRunTest, ModelCallsEchoAndGetSumOverHttpAndGetsTheirResults) {
  zv::test::McpReferenceServer reference;
  McpServerInput in;
  in.name = "Everything";
  in.url = reference.url();
  auto s = addServer(in);
  std::string chat = newChat();
  mcpDb->setChatMcpToolState(chat, {mcpToolKey(s.id, "echo"), mcpToolKey(s.id, "get-sum"),
                                    mcpToolKey("deleted-server", "echo")});

  // The indices 0 and 1 put both calls into one assistant turn, so both results return in the
  // second request.
  server.enqueue(paced({toolChunk("call_1", toolKey(s, "echo"), R"({"message":"hi there"})", 0),
                        toolChunk("call_2", toolKey(s, "get-sum"), R"({"a":20,"b":22})", 1), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("Done."), finishChunk("stop")}));
  send(chat, "use the tools");
  ASSERT_TRUE(waitIdle(chat, 60s));

  // The model was offered the chosen tools (the deleted server's key left out) with
  // their converted schemas.
  Json first = server.requests().at(0).json();
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{toolKey(s, "echo"), toolKey(s, "get-sum")}));
  // Checks how get-sum's input schema arrives after conversion: property "a" becomes
  // {"type":"number"}.
  EXPECT_EQ(first["tools"][1]["function"]["parameters"]["properties"]["a"], (Json{{"type", "number"}}));

  // Both results went back to the model in the next request.
  ASSERT_EQ(server.requestCount(), 2u);
  auto results = toolResults(server.requests().at(1).json());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "Echo: hi there");
  // Only "42" (20 + 22) is checked, not the reference server's full wording.
  EXPECT_NE(results[1].find("42"), std::string::npos) << results[1];

  Json echo = toolMessage(chat, "call_1");
  EXPECT_EQ(echo["status"], "completed");
  EXPECT_EQ(echo["toolInvocation"]["toolName"], "mcp:" + s.id + ":echo");
  EXPECT_EQ(messagesOf(chat).back()["content"], "Done.");
}

// Starts the reference server with node over stdio. This works only because addServer stored
// consent for its command line.
TEST_F(McpRunTest, StdioServerToolsRunInTheLoop) {
  McpServerInput in;
  in.name = "Everything (stdio)";
  in.command = zv::test::nodeExecutable();
  in.args = zv::test::mcpReferenceStdioArgs();
  auto s = addServer(in);
  std::string chat = newChat();
  mcpDb->setChatMcpToolState(chat, {mcpToolKey(s.id, "echo")});
  server.enqueue(paced({toolChunk("call_1", toolKey(s, "echo"), R"({"message":"piped"})"), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("ok"), finishChunk("stop")}));
  send(chat, "go");
  ASSERT_TRUE(waitIdle(chat, 60s));
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(toolResults(server.requests().at(1).json()), (std::vector<std::string>{"Echo: piped"}));
}

// toolCall is set to 500 ms before the run. The timeout error, behind the tool failure prefix,
// becomes the stored output, and it also becomes the result sent back in the second model request,
// after which the run ends normally.
TEST_F(McpRunTest, AToolCallWithoutAnswerTimesOutAndTheRunEnds) {
  zv::test::FakeHttpServer fake;
  silentServer(fake, false);
  timeouts.toolCall = 500ms;
  McpServerInput in;
  in.name = "Silent";
  in.url = fake.url("/mcp");
  auto s = addServer(in);
  std::string chat = newChat();
  mcpDb->setChatMcpToolState(chat, {mcpToolKey(s.id, "wait")});
  server.enqueue(paced({toolChunk("call_1", toolKey(s, "wait"), "{}"), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("gave up"), finishChunk("stop")}));
  send(chat, "go");
  ASSERT_TRUE(waitIdle(chat, 30s));
  EXPECT_FALSE(busy.isBusy(chat));
  const std::string text = "工具执行失败: MCP server did not answer within 500 ms (tools/call)";
  EXPECT_EQ(toolMessage(chat, "call_1")["toolInvocation"]["output"]["value"], text);
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(toolResults(server.requests().at(1).json()), (std::vector<std::string>{text}));
}

// The initialize call stalls past the 500 ms connect timeout. The service then marks the server
// Error with that message, and the first model request carries no "tools" key at all.
TEST_F(McpRunTest, AServerThatNeverInitialisesLeavesTheRunWithoutItsTools) {
  zv::test::FakeHttpServer fake;
  silentServer(fake, true);
  timeouts.connect = 500ms;
  McpServerInput in;
  in.name = "Mute";
  in.url = fake.url("/mcp");
  auto s = addServer(in);
  std::string chat = newChat();
  mcpDb->setChatMcpToolState(chat, {mcpToolKey(s.id, "wait")});
  server.enqueue(paced({textChunk("no tools"), finishChunk("stop")}));
  send(chat, "go");
  ASSERT_TRUE(waitIdle(chat, 30s));
  EXPECT_EQ(service->getServerState(s.id)->status, zv::tools::McpServerStatus::Error);
  EXPECT_EQ(service->getServerState(s.id)->error, "MCP server did not answer within 500 ms (initialize)");
  EXPECT_FALSE(server.requests().at(0).json().contains("tools"));
  EXPECT_EQ(messagesOf(chat).back()["content"], "no tools");
}

// Keeps the default timeouts, so only the stop can end the 30 s stall.
TEST_F(McpRunTest, StopCancelsARunningMcpCallAtOnce) {
  zv::test::FakeHttpServer fake;
  silentServer(fake, false);
  McpServerInput in;
  in.name = "Silent";
  in.url = fake.url("/mcp");
  auto s = addServer(in);
  std::string chat = newChat();
  mcpDb->setChatMcpToolState(chat, {mcpToolKey(s.id, "wait")});
  server.enqueue(paced({toolChunk("call_1", toolKey(s, "wait"), "{}"), finishChunk("tool_calls")}, 0));
  send(chat, "go");
  // Wait until the call reached the MCP server.
  ASSERT_TRUE(loop.runUntil([&] {
    for (const auto& r : fake.requests())
      if (r.json().value("method", "") == "tools/call") return true;
    return false;
  }, 30s));
  // Stops only after the fake has seen tools/call, so the cancel hits a call that is already in
  // flight.
  engine->runs().stop(chat);
  ASSERT_TRUE(waitIdle(chat, 5s));
  // The run goes idle within 5 s even though the MCP reply would stall for 30 s, and the stored
  // output is kToolCancelledText.
  EXPECT_EQ(toolMessage(chat, "call_1")["toolInvocation"]["output"]["value"], zv::engine::kToolCancelledText);
  // The request to the MCP server is gone too.
  EXPECT_TRUE(loop.runUntil([&] { return http->activeCount() == 0; }, 5s));
}
