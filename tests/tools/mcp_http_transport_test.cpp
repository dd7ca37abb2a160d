/*
 * Tests McpHttpTransport against a FakeHttpServer whose enqueued responses are served in request
 * order. The call helper sends one request and spins the loop until the reply callback runs,
 * returning an empty McpReply if it never does. The tests cover the mcpInitialize then
 * mcpListTools message sequence and the ids, session and custom headers it carries. They also
 * check SSE parsing with one-byte chunks, the failure texts, cancelling an in-flight request, and
 * how toolResultText flattens tool results.
 */
#include "tools/mcp_http_transport.hpp"

#include <gtest/gtest.h>

#include "providers/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "util/loop.hpp"

using namespace std::chrono_literals;
using namespace zv::tools;
using zv::Json;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

class McpHttpTransportTest : public ::testing::Test {
 protected:
  // The loop waits 20 s, longer than the default 10 s request time-out, so the transport's own
  // time-out reports first.
  McpReply call(McpTransport& t, const std::string& method, std::chrono::milliseconds timeout = 10s) {
    std::optional<McpReply> out;
    t.request(method, Json::object(), timeout, [&](McpReply r) { out = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, 20s)) << "no answer to " << method;
    return out.value_or(McpReply{});
  }

  zv::Loop loop;
  zv::HttpClient http{loop};
  FakeHttpServer server;
};

// The reply a server gives to a notification.
ScriptedResponse accepted() { return ScriptedResponse::text(202, ""); }

}  // namespace

TEST_F(McpHttpTransportTest, InitialiseThenListCarriesIdsSessionAndCustomHeaders) {
  // Three answers queued for initialize, the initialized notification and tools/list; the first
  // sets the session id.
  server.enqueue(ScriptedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", "x"}}}},
                                        {{"mcp-session-id", "sess-42"}}));
  server.enqueue(accepted());
  server.enqueue(ScriptedResponse::json(
      200, {{"jsonrpc", "2.0"},
            {"id", 2},
            {"result", {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}, {"x", 1}},
                                               {{"name", "bare"}}})}}}}));
  McpHttpTransport t(http, server.url("/mcp"), {{"Authorization", "Bearer k"}, {"accept", "application/json"}});

  // Outer optional marks that the callback ran; the inner one holds an error text, empty on
  // success.
  std::optional<std::optional<std::string>> init;
  mcpInitialize(t, 10s, [&](std::optional<std::string> e) { init = e; });
  ASSERT_TRUE(loop.runUntil([&] { return init.has_value(); }, 10s));
  EXPECT_FALSE(init->has_value()) << **init;
  EXPECT_EQ(t.sessionId(), "sess-42");

  std::optional<McpToolList> list;
  mcpListTools(t, 10s, [&](McpToolList l) { list = std::move(l); });
  ASSERT_TRUE(loop.runUntil([&] { return list.has_value(); }, 10s));
  ASSERT_TRUE(list->ok) << list->error;
  ASSERT_EQ(list->tools.size(), 2u);
  // toJson keeps name and inputSchema; the unknown "x" field is dropped.
  EXPECT_EQ(list->tools[0].toJson(), (Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}));
  EXPECT_FALSE(list->tools[1].description);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].json()["id"], 1);
  EXPECT_EQ(reqs[0].json()["method"], "initialize");
  // initialize sends this fixed protocol version, empty capabilities and client info.
  EXPECT_EQ(reqs[0].json()["params"],
            (Json{{"protocolVersion", "2024-11-05"},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "zentrova"}, {"version", "1.0.0"}}}}));
  // No session exists before the first answer, so the first request carries none.
  EXPECT_FALSE(reqs[0].header("Mcp-Session-Id"));
  EXPECT_EQ(reqs[1].json(), (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}));
  // Request ids count only requests: 1 for initialize, 2 for tools/list.
  EXPECT_EQ(reqs[2].json()["id"], 2);  // the notification took no id
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer k");
    // The lowercase "accept" given by the caller replaces the default Accept value.
    EXPECT_EQ(reqs[i].header("Accept"), "application/json");  // the custom one replaces the default
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    // Every request after initialize carries the session id it returned.
    if (i > 0) {
      EXPECT_EQ(reqs[i].header("Mcp-Session-Id"), "sess-42");
    }
  }
}

TEST_F(McpHttpTransportTest, DefaultAcceptAndHeaderTextStaysOnOneLine) {
  server.enqueue(ScriptedResponse::json(200, {{"result", Json::object()}}));
  // CR and LF in a header value each become a space, so "a\r\nX-Injected: 1" stays one header
  // reading "a  X-Injected: 1".
  McpHttpTransport t(http, server.url("/mcp"), {{"X-Note", "a\r\nX-Injected: 1"}});
  EXPECT_TRUE(call(t, "ping").ok);
  auto req = server.requests().at(0);
  // With no custom Accept, both JSON and event-stream replies are offered.
  EXPECT_EQ(req.header("Accept"), "application/json, text/event-stream");
  EXPECT_FALSE(req.header("X-Injected"));
  EXPECT_EQ(req.header("X-Note"), "a  X-Injected: 1");
}

TEST_F(McpHttpTransportTest, EventStreamAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    Json result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"data lines of one event are joined", "data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1,\"result\":{}}\n\n", true,
       Json::object(), ""},
      {"data without a space", "event: message\nid: 7\ndata:{\"result\":{\"a\":1}}\n\n", true, Json{{"a", 1}}, ""},
      {"notifications before the answer are skipped",
       "data: {\"method\":\"notifications/message\",\"params\":{}}\n\n: comment\ndata: {\"id\":9,\"result\":[1]}\n\n",
       true, Json::array({1}), ""},
      {"text that is not JSON is passed over", "data: {oops\n\ndata: {\"result\":2}\n\n", true, Json(2), ""},
      {"the last event needs no blank line", "data: {\"result\":\"end\"}", true, Json("end"), ""},
      {"carriage returns end lines too", "data: {\"result\":3}\r\n\r\n", true, Json(3), ""},
      {"an error event", "data: {\"error\":{\"code\":-1,\"message\":\"boom\"}}\n\n", false, Json(), "MCP error: boom"},
      {"a body that is one JSON message", "{\"result\":{\"whole\":true}}", true, Json{{"whole", true}}, ""},
      {"only a notification", "data: {\"method\":\"notifications/progress\"}\n\n", false, Json(),
       "No valid response in SSE stream. Raw: data: {\"method\":\"notifications/progress\"}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes arrive one at a time, so every line and event boundary is crossed mid-chunk.
    server.enqueue(ScriptedResponse::sse(c.body, 1));
    // A new transport per case keeps each request independent of the previous ones.
    McpHttpTransport t(http, server.url("/mcp"), {});
    McpReply r = call(t, "x");
    EXPECT_EQ(r.ok, c.ok) << r.error;
    if (c.ok) EXPECT_EQ(r.result, c.result);
    else EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(McpHttpTransportTest, AStreamLeftOpenAfterItsAnswerDoesNotHangTheCall) {
  // The answer arrives at once but the stream then stays open for 60 s.
  ScriptedResponse r = ScriptedResponse::sse("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n\n");
  r.chunked = true;
  r.stallFor = 60s;
  server.enqueue(r);
  McpHttpTransport t(http, server.url("/mcp"), {});
  auto started = std::chrono::steady_clock::now();
  McpReply reply = call(t, "tools/call");
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result, (Json{{"ok", true}}));
  // The call must finish on the first answer, well before the stream closes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(McpHttpTransportTest, Failures) {
  // A JSON error answer.
  server.enqueue(ScriptedResponse::json(200, {{"jsonrpc", "2.0"}, {"id", 1},
                                              {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  McpHttpTransport t(http, server.url("/mcp"), {});
  // A JSON-RPC error reads "MCP error: <message> (code: <code>)".
  EXPECT_EQ(call(t, "x").error, "MCP error: Method not found (code: -32601)");

  // A status outside 2xx; its session header still counts.
  server.enqueue(ScriptedResponse::json(404, {{"error", "gone"}}, {{"Mcp-Session-Id", "from-error"}}));
  // A non-2xx status reads as the status code and reason.
  EXPECT_EQ(call(t, "x").error, "MCP request failed: 404 Not Found");
  // The session id is taken even from a failed response.
  EXPECT_EQ(t.sessionId(), "from-error");

  // No answer in time: the time-out says so.
  ScriptedResponse silent = ScriptedResponse::sse("");
  silent.chunked = true;
  silent.stallFor = 60s;
  server.enqueue(silent);
  // A 300 ms limit against a stream that stalls gives the time-out text naming the method.
  EXPECT_EQ(call(t, "initialize", 300ms).error, "MCP server did not answer within 300 ms (initialize)");

  // Nobody listening.
  McpHttpTransport refused(http, "http://127.0.0.1:1/mcp", {});
  EXPECT_NE(call(refused, "initialize").error.find("ECONNREFUSED"), std::string::npos);
}

TEST_F(McpHttpTransportTest, CancelledCallNeverAnswers) {
  ScriptedResponse silent = ScriptedResponse::sse("");
  silent.chunked = true;
  silent.stallFor = 60s;
  server.enqueue(silent);
  McpHttpTransport t(http, server.url("/mcp"), {});
  bool answered = false;
  // request returns an id that cancel() takes.
  auto id = t.request("tools/call", Json::object(), 30s, [&](McpReply) { answered = true; });
  // Waiting until the server has the request ensures the cancel hits a request in flight.
  ASSERT_TRUE(server.waitForRequests(1));
  t.cancel(id);
  // Cancelling aborts the HTTP request, leaving no active request, and the reply callback never
  // runs.
  loop.runUntil([&] { return http.activeCount() == 0; }, 5s);
  EXPECT_EQ(http.activeCount(), 0u);
  EXPECT_FALSE(answered);
}

// Text parts are joined with newlines, empty texts skipped and other parts dropped when text
// exists. Content with no text part becomes its JSON dump, an empty array gives "[]", isError
// leaves the text as is, and a result with no content gives "".
TEST(McpToolResultText, ContentShapes) {
  struct Case {
    Json result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"content", Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", ""}},
                                 {{"type", "image"}, {"data", "xx"}}, {{"type", "text"}, {"text", "b"}}})}},
       "a\nb"},
      {{{"content", Json::array({{{"type", "image"}, {"data", "AAA"}, {"mimeType", "image/png"}}})}},
       R"([{"type":"image","data":"AAA","mimeType":"image/png"}])"},
      {{{"content", Json::array()}}, "[]"},
      {{{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", "failed inside"}}})}}, "failed inside"},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolResultText(c.result), c.text) << c.result.dump();
}
