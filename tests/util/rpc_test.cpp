#include "util/rpc.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

struct Client {
  std::vector<Json> frames;
  Rpc::SendFn sink() {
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
  };
  for (const auto& k : cases) {
    c.frames.clear();
    rpc.handleMessage(id, k.request);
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

TEST(RpcTest, NotificationWithoutIdGetsNoAnswer) {
  Rpc rpc;
  int calls = 0;
  rpc.add("ping", [&](const Json&, const CallContext&) { ++calls; return Json::object(); });
  Client c;
  ClientId id = rpc.connect(c.sink());
  rpc.handleMessage(id, R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(c.frames.empty());
}

TEST(RpcTest, AsyncReplyAnswersOnceLater) {
  Rpc rpc;
  std::optional<Reply> pending;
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
