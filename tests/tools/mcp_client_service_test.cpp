/*
 * Exercises McpClientService end to end over real HTTP and stdio transports. The fixture builds a
 * store-backed McpDatabase, an HttpClient and the service. It injects a transport factory that
 * counts every transport made and records the stdio child's pid, plus a getter that returns the
 * fixture's current `timeouts`. Each test adds server records to the database, drives connect,
 * initialize, refresh or tool calls through the service, and spins the loop with runUntil until a
 * callback fills an optional or flag. A log sink gathers messages for later assertions, and
 * ScriptedMcp stands in where exact answers, delays or stalls are needed.
 */
#include "tools/mcp_client_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "providers/http_client.hpp"
#include "storage/storage_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/mcp_reference_server.hpp"
#include "tools/mcp_database.hpp"
#include "tools/mcp_http_transport.hpp"
#include "tools/mcp_stdio_transport.hpp"
#include "util/log.hpp"
#include "util/secret_store.hpp"

using namespace std::chrono_literals;
using namespace zv::tools;
using zv::Json;
using zv::test::CapturedRequest;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

// A small scripted MCP server: answers initialize, the initialized notification,
// tools/list with `tools` and tools/call with `onCall`.
struct ScriptedMcp {
  // Answers every request through one handler; url() points clients at its /mcp path.
  FakeHttpServer server;
  // Returned verbatim as the tools/list result; tests fill it before connecting.
  Json tools = Json::array();
  // Left empty, tools/call falls through to the method-not-found error below.
  std::function<ScriptedResponse(const Json& request)> onCall;
  // Zero means initialize is answered at once; a value above the service's connect time-out makes
  // the connect fail.
  std::chrono::milliseconds initializeDelay{0};

  // Dispatch order matters: initialize is matched before the id check so its delay applies,
  // notifications are answered next, then tools/list and tools/call.
  ScriptedMcp() {
    server.setHandler([this](const CapturedRequest& r) {
      Json m = r.json();
      std::string method = m.value("method", "");
      if (method == "initialize") {
        // Holding back the initialize answer is how tests keep a server in the "connecting" state.
        if (initializeDelay.count()) std::this_thread::sleep_for(initializeDelay);
        return ScriptedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
      }
      // A message without an id is a JSON-RPC notification, such as notifications/initialized; it
      // gets 202 with an empty body and no JSON-RPC reply.
      if (!m.contains("id")) return ScriptedResponse::text(202, "");
      if (method == "tools/list")
        return ScriptedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"tools", tools}}}});
      if (method == "tools/call" && onCall) return onCall(m);
      return ScriptedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", m["id"]},
                                          {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    });
  }
  std::string url() const { return server.url("/mcp"); }
};

// Owns the service and its collaborators plus counters the tests inspect; `loop`, `store` and
// `dir` come from StoreFixture.
class McpClientServiceTest : public zv::storage::test::StoreFixture {
 protected:
  // Construction order follows the dependencies: secrets before db, which wraps store, and http
  // before the service, whose factory reads it.
  void SetUp() override {
    StoreFixture::SetUp();
    secrets = std::make_unique<zv::SecretStore>(dir.path.string(), false);
    db = std::make_unique<McpDatabase>(*store, secrets.get());
    http = std::make_unique<zv::HttpClient>(loop);
    service = std::make_unique<McpClientService>(
        loop, *db,
        [this](const McpServerConfig& s) -> std::unique_ptr<McpTransport> {
          ++transportsMade;
          if (s.isCommand()) {
            auto t = std::make_unique<McpStdioTransport>(loop, s);
            // Kept so tests can probe the child's process group with kill(-pid, 0).
            lastPid = t->pid();
            return t;
          }
          return std::make_unique<McpHttpTransport>(*http, s.url, s.headers);
        },
        [this] { return timeouts; });
    // The sink and logged() share logLines, so both take logMutex.
    sink = zv::log::addSink([this](const zv::log::Record& r) {
      std::lock_guard lock(logMutex);
      logLines.push_back(r.message);
    });
  }
  // The sink goes first so no record lands in a dying fixture, and the service goes before http
  // because HTTP transports hold a reference to *http.
  void TearDown() override {
    zv::log::removeSink(sink);
    service.reset();
    http.reset();
  }

  McpServerConfig addHttp(const std::string& name, const std::string& url, bool enabled = true) {
    McpServerInput in;
    in.name = name;
    in.url = url;
    in.enabled = enabled;
    return db->addServer(in);
  }
  McpServerConfig addReferenceStdio() {
    McpServerInput in;
    in.name = "Everything (stdio)";
    in.command = zv::test::nodeExecutable();
    in.args = zv::test::mcpReferenceStdioArgs();
    return db->addServer(in);
  }
  // Returns false both for a failed connect and for a callback that never came within 30 s, the
  // latter also failing the test.
  bool connect(const McpServerConfig& s) {
    std::optional<bool> out;
    service->connectServer(s, [&](bool ok) { out = ok; });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, 30s));
    return out.value_or(false);
  }
  void initialize() {
    bool done = false;
    service->initialize([&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 30s));
  }
  // Yields "none" when the service holds no state for the id, e.g. after forgetServer.
  std::string status(const std::string& id) {
    auto s = service->getServerState(id);
    return s ? std::string(statusName(s->status)) : "none";
  }
  // Looks the tool up by its ToolSet key, runs it in a "chat" context and returns the reported
  // text. It returns empty text when the key is missing or no answer arrives.
  std::string runTool(const ToolSet& set, const std::string& key, const Json& input) {
    const ToolDefinition* tool = set.find(key);
    EXPECT_TRUE(tool) << key;
    if (!tool) return {};
    std::optional<std::string> out;
    tool->execute(input, ToolExecutionContext{"chat"}, [&](std::string text) { out = std::move(text); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, 30s));
    return out.value_or("");
  }
  // Substring match, so a test can check just the fixed start of a message that ends in an error
  // text.
  bool logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (const auto& l : logLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> toolNames(const std::string& id) {
    std::vector<std::string> names;
    if (auto s = service->getServerState(id))
      for (const auto& t : s->tools) names.push_back(t.name);
    return names;
  }

  std::unique_ptr<zv::SecretStore> secrets;
  std::unique_ptr<McpDatabase> db;
  std::unique_ptr<zv::HttpClient> http;
  std::unique_ptr<McpClientService> service;
  // Default values unless a test overrides connect or toolCall first.
  McpTimeouts timeouts;
  int transportsMade = 0;
  // Stays -1 until a stdio transport is made.
  int lastPid = -1;
  zv::log::SinkId sink = 0;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST_F(McpClientServiceTest, ReferenceServerOverHttpConnectsListsAndCallsTools) {
  zv::test::McpReferenceServer reference;
  auto s = addHttp("Everything", reference.url());
  // On failure the service's stored error text is printed to show why.
  ASSERT_TRUE(connect(s)) << service->getServerState(s.id)->error.value_or("");
  EXPECT_EQ(status(s.id), "connected");
  EXPECT_TRUE(service->getServerState(s.id)->lastConnectedAt);
  auto names = toolNames(s.id);
  EXPECT_TRUE(contains(names, "echo"));
  EXPECT_TRUE(contains(names, "get-sum"));
  // The connect log line ends with the number of tools the server listed.
  EXPECT_TRUE(logged("[McpClientService] 已连接到服务器 Everything，可用工具: " + std::to_string(names.size())));

  // mcpToolKey ids map to ToolSet keys of the form "mcp_<serverId>_<tool>", kept in request order.
  ToolSet set = service->buildToolSet({mcpToolKey(s.id, "echo"), mcpToolKey(s.id, "get-sum")});
  ASSERT_EQ(set.keys(), (std::vector<std::string>{"mcp_" + s.id + "_echo", "mcp_" + s.id + "_get-sum"}));
  EXPECT_FALSE(set.entries()[0].second.title);
  EXPECT_EQ(runTool(set, "mcp_" + s.id + "_echo", {{"message", "hello"}}), "Echo: hello");
  EXPECT_NE(runTool(set, "mcp_" + s.id + "_get-sum", {{"a", 2}, {"b", 3}}).find("5"), std::string::npos);

  // A connect of a connected server changes nothing.
  int made = transportsMade;
  EXPECT_TRUE(connect(s));
  EXPECT_EQ(transportsMade, made);

  // Disconnect clears the tool list, and the ToolSet built earlier then reports "not connected" on
  // execution instead of reaching the server.
  service->disconnectServer(s.id);
  EXPECT_EQ(status(s.id), "disconnected");
  EXPECT_TRUE(service->getServerState(s.id)->tools.empty());
  EXPECT_EQ(runTool(set, "mcp_" + s.id + "_echo", {{"message", "x"}}), "工具执行失败: MCP server is not connected");
}

TEST_F(McpClientServiceTest, OneUnreachableServerFailsAloneAndOnlyRefreshRetriesIt) {
  zv::test::McpReferenceServer reference;
  auto good = addHttp("Good", reference.url());
  // Nothing listens on port 1, so the connect is refused.
  auto bad = addHttp("Bad", "http://127.0.0.1:1/mcp");
  addHttp("Off", "http://127.0.0.1:1/off", false);
  initialize();
  EXPECT_EQ(status(good.id), "connected");
  EXPECT_EQ(status(bad.id), "error");
  EXPECT_NE(service->getServerState(bad.id)->error.value_or("").find("ECONNREFUSED"), std::string::npos);
  EXPECT_TRUE(logged("[McpClientService] 连接服务器 Bad 失败:"));
  // Two transports, one each for Good and Bad; the disabled server gets none.
  EXPECT_EQ(transportsMade, 2);  // the disabled one is left alone

  // A second initialize makes no transport: it neither reconnects nor retries the errored server.
  initialize();  // once set, nothing is retried
  EXPECT_EQ(transportsMade, 2);
  EXPECT_EQ(status(bad.id), "error");

  // Only connected, enabled servers offer tools.
  auto options = service->listAvailableMcpTools();
  ASSERT_FALSE(options.empty());
  for (const auto& o : options) {
    EXPECT_EQ(o.serverId, good.id);
    EXPECT_EQ(o.serverName, "Good");
    EXPECT_EQ(o.id, mcpToolKey(good.id, o.toolName));
  }

  bool refreshed = false;
  // Refresh reconnects both enabled servers, 2 -> 4 transports, and Bad fails again.
  service->refreshConnections([&] { refreshed = true; });
  ASSERT_TRUE(loop.runUntil([&] { return refreshed; }, 30s));
  EXPECT_EQ(transportsMade, 4);
  EXPECT_EQ(status(good.id), "connected");
  EXPECT_EQ(status(bad.id), "error");
}

TEST_F(McpClientServiceTest, ServersConnectConcurrentlyAndASilentOneTimesOut) {
  ScriptedMcp slow;
  // 3 s against the 1500 ms connect limit set below.
  slow.initializeDelay = 3s;  // longer than the connect limit
  ScriptedMcp fast;
  fast.tools = Json::array({{{"name", "t"}}});
  timeouts.connect = 1500ms;
  auto slowServer = addHttp("Slow", slow.url());
  auto fastServer = addHttp("Fast", fast.url());
  bool done = false;
  // Not awaited yet: the callback fires only once every server has settled.
  service->initialize([&] { done = true; });
  // The fast one is connected while the slow one still waits.
  ASSERT_TRUE(loop.runUntil([&] { return status(fastServer.id) == "connected"; }, 10s));
  EXPECT_EQ(status(slowServer.id), "connecting");
  EXPECT_FALSE(done);
  ASSERT_TRUE(loop.runUntil([&] { return done; }, 10s));
  EXPECT_EQ(status(slowServer.id), "error");
  // The time-out text names the limit in ms and the JSON-RPC method that went unanswered.
  EXPECT_EQ(service->getServerState(slowServer.id)->error, "MCP server did not answer within 1500 ms (initialize)");
}

TEST_F(McpClientServiceTest, ToolSetSkipsKeysItCannotServe) {
  ScriptedMcp mcp;
  mcp.tools = Json::array({{{"name", "get_time"}},
                           {{"name", "a:b"}, {"description", "colon"}},
                           {{"name", "typed"},
                            {"inputSchema",
                             {{"type", "object"},
                              {"properties", {{"count", {{"type", "integer"}, {"minimum", 1}}}, {"free", Json::object()}}},
                              {"required", {"count"}}}}}});
  auto s = addHttp("S", mcp.url());
  ASSERT_TRUE(connect(s));
  // The first four keys cannot be served: no tool part, a wrong prefix, a server with no
  // connection, and a tool the server never listed. Only the last three survive, in order.
  ToolSet set = service->buildToolSet({"mcp:" + s.id, "other:" + s.id + ":x", mcpToolKey("gone", "t"),
                                       mcpToolKey(s.id, "missing"), mcpToolKey(s.id, "get_time"),
                                       mcpToolKey(s.id, "a:b"), mcpToolKey(s.id, "typed")});
  // The colon in "a:b" becomes an underscore in the key.
  EXPECT_EQ(set.keys(), (std::vector<std::string>{"mcp_" + s.id + "_get_time", "mcp_" + s.id + "_a_b",
                                                  "mcp_" + s.id + "_typed"}));
  EXPECT_TRUE(logged("[McpClientService] 服务器 gone 未连接，跳过工具 t"));
  EXPECT_TRUE(logged("[McpClientService] 工具 missing 在服务器 " + s.id + " 中未找到"));
  // A tool with no description gets "MCP tool: <name>".
  EXPECT_EQ(set.find("mcp_" + s.id + "_get_time")->description, "MCP tool: get_time");
  EXPECT_EQ(set.find("mcp_" + s.id + "_a_b")->description, "colon");
  // The schema reaching the model keeps only types: "integer" turns into "number" and "minimum" is
  // dropped.
  EXPECT_EQ(set.find("mcp_" + s.id + "_typed")->inputSchema,
            (Json{{"type", "object"},
                  {"properties", {{"count", {{"type", "number"}}}, {"free", Json::object()}}},
                  {"required", {"count"}}}));
}

TEST_F(McpClientServiceTest, ToolCallsTheServerWithTheToolsNameAndReportsFailures) {
  ScriptedMcp mcp;
  mcp.tools = Json::array({{{"name", "a:b"}}});
  std::vector<Json> calls;
  std::mutex callsMutex;
  // Records each call's params; runs on the server's side, so access is locked.
  mcp.onCall = [&](const Json& m) {
    {
      std::lock_guard lock(callsMutex);
      calls.push_back(m["params"]);
    }
    // This error reply lacks "jsonrpc" and the success reply comes as SSE, so both reply shapes
    // are parsed.
    if (m["params"]["arguments"].contains("fail"))
      return ScriptedResponse::json(200, {{"id", m["id"]}, {"error", {{"code", -32000}, {"message", "bad"}}}});
    return ScriptedResponse::sse("data: " + Json{{"id", m["id"]}, {"result", {{"content", Json::array({{{"type", "image"}, {"data", "AA"}}})}}}}.dump() + "\n\n");
  };
  auto s = addHttp("S", mcp.url());
  ASSERT_TRUE(connect(s));
  ToolSet set = service->buildToolSet({mcpToolKey(s.id, "a:b")});
  const std::string key = "mcp_" + s.id + "_a_b";
  // Content with no text part comes back as the JSON dump of the content array.
  EXPECT_EQ(runTool(set, key, {{"x", 1}}), R"([{"type":"image","data":"AA"}])");
  EXPECT_EQ(runTool(set, key, {{"fail", true}}), "工具执行失败: MCP error: bad (code: -32000)");
  std::lock_guard lock(callsMutex);
  ASSERT_EQ(calls.size(), 2u);
  // The server receives the tool's own name "a:b", not the sanitised key.
  EXPECT_EQ(calls[0], (Json{{"name", "a:b"}, {"arguments", {{"x", 1}}}}));
}

TEST_F(McpClientServiceTest, SlowToolCallEndsWithTheTimeOutText) {
  ScriptedMcp mcp;
  mcp.tools = Json::array({{{"name", "slow"}}});
  // The stream opens but stays silent for 30 s, far beyond the 500 ms tool-call limit.
  mcp.onCall = [](const Json&) {
    ScriptedResponse r = ScriptedResponse::sse("");
    r.chunked = true;
    r.stallFor = 30s;
    return r;
  };
  timeouts.toolCall = 500ms;
  auto s = addHttp("S", mcp.url());
  ASSERT_TRUE(connect(s));
  ToolSet set = service->buildToolSet({mcpToolKey(s.id, "slow")});
  EXPECT_EQ(runTool(set, "mcp_" + s.id + "_slow", Json::object()),
            "工具执行失败: MCP server did not answer within 500 ms (tools/call)");
}

TEST_F(McpClientServiceTest, DisconnectingKeepsAnErrorAndDeletingForgetsTheState) {
  auto s = addHttp("Bad", "http://127.0.0.1:1/mcp");
  // Refused connection leaves the server in "error".
  EXPECT_FALSE(connect(s));
  service->disconnectServer(s.id);
  // Disconnect has nothing to close here and keeps the error state rather than resetting it.
  EXPECT_EQ(status(s.id), "error");  // nothing to disconnect
  // Starts true so that only a callback reporting false can pass the check.
  bool reconnected = true;
  db->deleteServer(s.id);
  service->reconnectServer(s.id, [&](bool ok) { reconnected = ok; });
  // Checked without running the loop, so for a deleted id the callback has already run before
  // reconnectServer returns.
  EXPECT_FALSE(reconnected);  // it no longer exists
  service->forgetServer(s.id);
  EXPECT_FALSE(service->getServerState(s.id));
}

TEST_F(McpClientServiceTest, StdioServerStartsOnlyAfterConsentAndItsGroupEndsOnDisconnect) {
  auto s = addReferenceStdio();
  // Without consent the connect reports false and records the command line awaiting approval in
  // consentRequired.
  EXPECT_FALSE(connect(s));
  EXPECT_EQ(transportsMade, 0);  // nothing was started
  auto waiting = service->getServerState(s.id).value();
  EXPECT_EQ(waiting.status, McpServerStatus::Disconnected);
  EXPECT_EQ(waiting.consentRequired, commandLineText(s));

  // Refused: the user did not confirm, so it stays that way on every start.
  initialize();
  EXPECT_EQ(transportsMade, 0);

  // Consent is tied to this exact text; the config is reread from the database for the new
  // connect.
  ASSERT_TRUE(db->giveCommandConsent(s.id, commandLineText(s)));
  ASSERT_TRUE(connect(*db->getServerById(s.id))) << service->getServerState(s.id)->error.value_or("");
  EXPECT_EQ(transportsMade, 1);
  EXPECT_FALSE(service->getServerState(s.id)->consentRequired);
  ToolSet set = service->buildToolSet({mcpToolKey(s.id, "echo")});
  EXPECT_EQ(runTool(set, "mcp_" + s.id + "_echo", {{"message", "over stdio"}}), "Echo: over stdio");

  ASSERT_GT(lastPid, 0);
  // Signal 0 to -pid only tests that the process group exists.
  EXPECT_EQ(::kill(-lastPid, 0), 0);
  service->disconnectServer(s.id);
  // Group shutdown can lag the disconnect, so the loop is given up to 10 s.
  loop.runUntil([&] { return ::kill(-lastPid, 0) != 0; }, 10s);
  EXPECT_NE(::kill(-lastPid, 0), 0) << "the process group is still running";

  // A changed command line needs a new confirmation.
  McpServerChanges c;
  // Changing the args alters the command line, so the earlier consent no longer applies and no
  // transport is made.
  c.args = std::vector<std::string>{zv::test::mcpReferenceServerScript(), "stdio", "--extra"};
  auto changed = db->updateServer(s.id, c);
  EXPECT_FALSE(connect(changed));
  EXPECT_EQ(service->getServerState(s.id)->consentRequired, commandLineText(changed));
  EXPECT_EQ(transportsMade, 1);
}

// Consent is given, so the failure comes from starting the process; the error carries the system's
// "No such file" text.
TEST_F(McpClientServiceTest, ACommandThatCannotStartIsAnError) {
  McpServerInput in;
  in.name = "Missing";
  in.command = "/nonexistent/zentrova-mcp-server";
  auto s = db->addServer(in);
  db->giveCommandConsent(s.id, commandLineText(s));
  EXPECT_FALSE(connect(*db->getServerById(s.id)));
  EXPECT_EQ(status(s.id), "error");
  EXPECT_NE(service->getServerState(s.id)->error.value_or("").find("No such file"), std::string::npos);
}

// Server schemas reduced to what the model gets. A null or bare object becomes an empty object
// schema, and integer maps to number. Array items become {} and nested objects get
// additionalProperties {}. Union types become {}, descriptions, enums and bounds are dropped, and
// "required" keeps only names among the properties.
TEST(McpSchemaConversion, TypesOnly) {
  struct Case {
    Json server;
    Json model;
  };
  const Json empty{{"type", "object"}, {"properties", Json::object()}};
  const std::vector<Case> cases = {
      {Json(), empty},
      {Json{{"type", "object"}}, empty},
      {Json{{"properties",
             {{"s", {{"type", "string"}, {"description", "d"}, {"enum", {"a"}}}},
              {"n", {{"type", "number"}, {"maximum", 3}}},
              {"i", {{"type", "integer"}, {"minimum", 1}}},
              {"b", {{"type", "boolean"}}},
              {"l", {{"type", "array"}, {"items", {{"type", "string"}}}}},
              {"o", {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}},
              {"u", {{"type", {"string", "null"}}}},
              {"free", Json::object()}}},
            {"required", {"i", "nope"}}},
       Json{{"type", "object"},
            {"properties",
             {{"s", {{"type", "string"}}},
              {"n", {{"type", "number"}}},
              {"i", {{"type", "number"}}},
              {"b", {{"type", "boolean"}}},
              {"l", {{"type", "array"}, {"items", Json::object()}}},
              {"o", {{"type", "object"}, {"additionalProperties", Json::object()}}},
              {"u", Json::object()},
              {"free", Json::object()}}},
            {"required", {"i"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(convertInputSchema(c.server), c.model) << c.server.dump();
}
