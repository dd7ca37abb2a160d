/*
 * Exercises the JSON-RPC bridge end to end through a client sink that parses each outgoing frame,
 * so tests inspect its id, result or error code. Rpc maps method names to synchronous or
 * asynchronous handlers and turns malformed frames and handler exceptions into standard error
 * codes. Frames that are too deep or too large are refused before any handler runs, with the
 * call's id still found in the raw text. Notifications fan out to connected clients, and failure
 * results gain a catalogue errorKey on the way out. The depth scanner used before parsing is
 * checked on its own.
 */
#include "util/json_depth.hpp"
#include "util/rpc.hpp"
#include "util/rpc_limits.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

struct Client {
  std::vector<Json> frames;
  Rpc::SendFn sink() {
    // The sink captures this, so a Client must outlive its connection.
    return [this](std::string text) { frames.push_back(*parseJson(text)); };
  }
};

TEST(RpcTest, AnswersCallsAndErrors) {
  Rpc rpc;
  rpc.add("math.add", [](const Json& p, const CallContext&) { return Json{{"sum", p.at("a").get<int>() + p.at("b").get<int>()}}; });
  rpc.add("boom", [](const Json&, const CallContext&) -> Json { throw std::runtime_error("kaput"); });
  rpc.add("strict", [](const Json&, const CallContext&) -> Json { throw InvalidParams("'x' is required"); });
  Client c;
  ClientId id = rpc.connect(c.sink());

  // The codes follow JSON-RPC: -32700 unparsable, -32600 bad request, -32601 unknown method,
  // -32602 bad params, -32603 internal. A missing b makes at() throw, which maps to -32602 like
  // InvalidParams, while a plain runtime_error maps to -32603; a request whose id cannot be used
  // is answered with a null id.
  struct Case {
    std::string request;
    Json expectId;
    std::optional<Json> result;
    std::optional<int> errorCode;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"math.add","params":{"a":2,"b":3}})", 1, Json{{"sum", 5}}, {}},
      {R"({"jsonrpc":"2.0","id":"s","method":"math.add","params":{"a":2}})", "s", {}, -32602},
      {R"({"jsonrpc":"2.0","id":2,"method":"nope"})", 2, {}, -32601},
      {R"({"jsonrpc":"2.0","id":3})", 3, {}, -32600},
      {R"(not json)", nullptr, {}, -32700},
      {R"({"jsonrpc":"2.0","id":4,"method":"boom"})", 4, {}, -32603},
      {R"({"jsonrpc":"2.0","id":5,"method":"strict"})", 5, {}, -32602},
      // An id may only be a string, a number or null.
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"math.add","params":{"a":1,"b":1}})", nullptr, {}, -32600},
      {R"({"jsonrpc":"2.0","id":[1],"method":"math.add","params":{"a":1,"b":1}})", nullptr, {}, -32600},
      {R"({"jsonrpc":"2.0","id":true,"method":"math.add","params":{"a":1,"b":1}})", nullptr, {}, -32600},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"math.add","params":{"a":1,"b":1}})", 1.5, Json{{"sum", 2}}, {}},
  };
  for (const auto& k : cases) {
    c.frames.clear();
    rpc.handleMessage(id, k.request);
    // Every request, failed ones included, yields exactly one frame.
    ASSERT_EQ(c.frames.size(), 1u) << k.request;
    const Json& f = c.frames[0];
    EXPECT_EQ(f["id"], k.expectId) << k.request;
    if (k.result) {
      EXPECT_EQ(f["result"], *k.result) << k.request;
    }
    if (k.errorCode) {
      EXPECT_EQ(f["error"]["code"], *k.errorCode) << k.request;
    }
  }
}

TEST(RpcTest, DeepOversizedAndMistypedFramesAreRefusedAndTheBridgeLives) {
  Rpc rpc;
  int calls = 0;
  rpc.add("echo", [&](const Json& p, const CallContext&) {
    ++calls;
    return p;
  });
  rpc.add("typed", [](const Json& p, const CallContext&) { return Json(p.at("n").get<int>()); });
  Client c;
  ClientId id = rpc.connect(c.sink());
  // nested(n) gives n levels of arrays; the frame object adds one more, so kMaxJsonDepth - 1 is
  // the deepest params that still pass.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto frame = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","id":7,"method":"echo","params":)" + params + "}";
  };

  // 60,000 levels used to overflow the stack while copying and writing the value back.
  c.frames.clear();
  // Refused before parsing with -32700 and a message about nesting, and the handler never runs.
  rpc.handleMessage(id, frame(nested(60000)));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0]["error"]["code"], -32700);
  EXPECT_NE(c.frames[0]["error"]["message"].get<std::string>().find("nested deeper"), std::string::npos);
  EXPECT_EQ(calls, 0);

  // Just inside the limit (the frame object is one level) still works.
  c.frames.clear();
  rpc.handleMessage(id, frame(nested(kMaxJsonDepth - 1)));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_TRUE(c.frames[0].contains("result"));
  EXPECT_EQ(calls, 1);

  // Larger than the limit: refused with the limit named, and the call's own id wherever
  // it stands.
  const std::string big(kMaxMessageBytes, 'x');
  struct Big {
    std::string text;
    Json id;
  } bigFrames[] = {
      {frame("\"" + big + "\""), 7},
      {R"({ "method" : "echo", "params" : {"a":[")" + big + R"(", {"id": 1}]}, "id" : "late" })", "late"},
      {R"({"params":")" + big + R"(\"}", "method":"echo"})", nullptr},
      {R"({"id":{"x":1},"p":")" + big + "\"}", nullptr},
  };
  // The id is taken from the raw text even when it follows the oversized part; a frame without an
  // id, or whose id is an object, is answered with null.
  for (const auto& b : bigFrames) {
    c.frames.clear();
    rpc.handleMessage(id, b.text);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0]["id"], b.id);
    EXPECT_EQ(c.frames[0]["error"]["code"], -32600);
    EXPECT_NE(c.frames[0]["error"]["message"].get<std::string>().find("32 MB"), std::string::npos);
  }
  EXPECT_EQ(calls, 1);

  // A wrong type deep in a handler speaks of parameters, not of the JSON library.
  c.frames.clear();
  // A JSON type error inside a handler maps to -32602, and its message leaves out the library's
  // exception name.
  rpc.handleMessage(id, R"({"jsonrpc":"2.0","id":8,"method":"typed","params":{"n":"lots"}})");
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0]["error"]["code"], -32602);
  EXPECT_EQ(c.frames[0]["error"]["message"].get<std::string>().find("json.exception"), std::string::npos);
}

TEST(JsonTest, DepthIsCountedOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t maxDepth;
    bool ok;
  } cases[] = {
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"(["[[[[[[", "{{{{"])", 1, true},      // brackets inside strings do not count
      {R"(["\"[[[[", 1])", 1, true},          // nor after an escaped quote
      {R"(["\\", [[1]]])", 2, false},        // an escaped backslash ends the escape
      {"]]]][[", 2, true},                     // stray closers never go below zero
  };
  // Only brackets outside strings count, escapes are tracked, and depth never drops below zero, so
  // stray closers give later openers no credit.
  for (const auto& k : cases) EXPECT_EQ(withinJsonDepth(k.text, k.maxDepth), k.ok) << k.text;
  // 300 levels fail under the default limit but parse under the larger limit for stored data.
  EXPECT_FALSE(parseJson(std::string(300, '[') + std::string(300, ']')));
  EXPECT_TRUE(parseJson(std::string(300, '[') + std::string(300, ']'), kMaxStoredJsonDepth));
}

TEST(RpcTest, NotificationWithoutIdGetsNoAnswer) {
  Rpc rpc;
  int calls = 0;
  rpc.add("ping", [&](const Json&, const CallContext&) { ++calls; return Json::object(); });
  Client c;
  ClientId id = rpc.connect(c.sink());
  // Without an id the frame is a notification: the handler runs and nothing is sent back.
  rpc.handleMessage(id, R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(c.frames.empty());
}

TEST(RpcTest, AsyncReplyAnswersOnceLater) {
  Rpc rpc;
  std::optional<Reply> pending;
  // The handler keeps the Reply and answers after handleMessage has returned; only the first ok
  // sends a frame.
  rpc.addAsync("later", [&](const Json&, Reply r, const CallContext&) { pending = r; });
  Client c;
  ClientId id = rpc.connect(c.sink());
  rpc.handleMessage(id, R"({"jsonrpc":"2.0","id":9,"method":"later"})");
  EXPECT_TRUE(c.frames.empty());
  pending->ok(Json{{"success", true}});
  pending->ok(Json{{"success", false}});
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0]["result"]["success"], true);
}

TEST(RpcTest, NotificationsFanOutToEveryClient) {
  Rpc rpc;
  Client a, b;
  ClientId ida = rpc.connect(a.sink());
  rpc.connect(b.sink());
  rpc.notify("kv.changed", Json{{"key", "k"}});
  // notifyExcept skips the given client; after disconnect a client receives nothing, and
  // notifications carry no id.
  rpc.notifyExcept(ida, "only.b", Json::object());
  ASSERT_EQ(a.frames.size(), 1u);
  ASSERT_EQ(b.frames.size(), 2u);
  EXPECT_EQ(a.frames[0]["method"], "kv.changed");
  EXPECT_FALSE(a.frames[0].contains("id"));
  EXPECT_EQ(b.frames[1]["method"], "only.b");
  rpc.disconnect(ida);
  rpc.notify("x", Json::object());
  EXPECT_EQ(a.frames.size(), 1u);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// The core's own failure texts reach the page with a code, so it can show them in the
// interface language; every answer goes out through the one reply path that adds it.
TEST(RpcTest, FailuresOfTheCoresOwnTextsCarryTheirCatalogueCode) {
  // A code is added only when success is false, error is a string equal to a known text or such a
  // text followed by a colon and detail, and no errorKey is present; any other result goes out
  // unchanged.
  struct Case {
    const char* name;
    Json result;
    Json expectKey;  // null: no errorKey
  } cases[] = {
      {"a whole text", Json{{"success", false}, {"error", "消息内容不能为空"}}, "errors.emptyMessage"},
      {"a text with an id after it", Json{{"success", false}, {"error", "聊天不存在: 42"}}, "errors.chatMissing"},
      {"a code given by the operation stays", Json{{"success", false}, {"error", "会话不存在"}, {"errorKey", "own.key"}},
       "own.key"},
      {"a server's own words have none", Json{{"success", false}, {"error", "401 Unauthorized"}}, nullptr},
      {"a longer text is not a known one", Json{{"success", false}, {"error", "会话不存在了"}}, nullptr},
      {"success is left alone", Json{{"success", true}, {"error", "会话不存在"}}, nullptr},
      {"an error that is not text", Json{{"success", false}, {"error", 5}}, nullptr},
      {"not a record", Json::array({"会话不存在"}), nullptr},
  };
  Rpc rpc;
  Json next;
  // The handler returns whatever next holds, so each case's result passes through the single reply
  // path that adds codes.
  rpc.add("op", [&](const Json&, const CallContext&) { return next; });
  Client c;
  ClientId id = rpc.connect(c.sink());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    next = tc.result;
    c.frames.clear();
    rpc.handleMessage(id, R"({"jsonrpc":"2.0","id":1,"method":"op"})");
    ASSERT_EQ(c.frames.size(), 1u);
    const Json& result = c.frames[0]["result"];
    if (tc.expectKey.is_null()) {
      EXPECT_FALSE(result.is_object() && result.contains("errorKey"));
      EXPECT_EQ(result, tc.result);
    } else {
      EXPECT_EQ(result["errorKey"], tc.expectKey);
      EXPECT_EQ(result["error"], tc.result["error"]);  // the text stays for logs and older pages
    }
  }
}

}  // namespace
}  // namespace zv
