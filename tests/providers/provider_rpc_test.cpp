/*
 * Drives the provider RPC methods end to end. The fixture starts the service; a model catalogue
 * and a local-model manager share one HTTP client on the fixture's loop, and all three are
 * registered on an Rpc instance with one connected client whose outgoing frames are parsed and
 * kept. Each test sends JSON-RPC requests through call(), which turns the loop until the matching
 * response arrives, and reads notifications from the same frame log. Remote model lists come from
 * a fake HTTP server whose responses are queued before the request that needs them.
 */
#include "providers/provider_rpc.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "providers/model_catalogue.hpp"
#include "support/fake_http_server.hpp"

using namespace std::chrono_literals;
using namespace zv::providers;
using namespace zv::providers::test;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

class ProviderRpcTest : public ProviderFixture {
 protected:
  // start() must run first because the catalogue, the manager and the registered methods are all
  // built over *service.
  ProviderRpcTest() {
    start();
    catalogue = std::make_unique<ModelCatalogue>(*service, ModelClientContext{http, scheduler});
    ollama = std::make_unique<OllamaModelManager>(*service, http);
    registerProviderMethods(rpc, *service, *catalogue, *ollama);
    client = rpc.connect([this](std::string frame) { frames.push_back(Json::parse(frame)); });
  }

  // Sends one request and waits for its answer.
  Json call(const std::string& method, Json params = Json::object()) {
    // Ids rise per fixture, so a response is matched to its own request even though earlier
    // answers and notifications stay in frames.
    int id = ++nextId;
    rpc.handleMessage(client, Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    Json answer;
    // Answers may come only after asynchronous HTTP work, so the whole log is rescanned on each
    // loop turn until a frame with this id appears; notifications carry no id and are passed over.
    loop.runUntil([&] {
      for (const auto& f : frames)
        if (f.contains("id") && f["id"] == id) {
          answer = f;
          return true;
        }
      return false;
    });
    return answer;
  }

  std::vector<Json> notifications(const std::string& method) {
    std::vector<Json> out;
    // Collects the params of each notification with this method name in arrival order, so back()
    // is the latest.
    for (const auto& f : frames)
      if (f.value("method", "") == method) out.push_back(f["params"]);
    return out;
  }

  // Members are built in declaration order, so http and scheduler already exist when the
  // constructor builds the catalogue and manager over them.
  zv::HttpClient http{loop};
  LoopScheduler scheduler{loop};
  FakeHttpServer server;
  std::unique_ptr<ModelCatalogue> catalogue;
  std::unique_ptr<OllamaModelManager> ollama;
  zv::Rpc rpc;
  zv::ClientId client = 0;
  std::vector<Json> frames;
  int nextId = 0;
};

}  // namespace

TEST_F(ProviderRpcTest, AddListUpdateRemoveWithMaskedKeys) {
  // The name is trimmed before it forms the key, and the change notification must not carry the
  // clear key.
  Json added = call("providers.add", {{"name", "  Acme  "}, {"baseUrl", server.url("/v1")}, {"apiKey", "sk-rpc-secret-1"}, {"models", {"m1"}}});
  ASSERT_TRUE(added["result"]["success"]) << added.dump();
  std::string key = added["result"]["key"];
  EXPECT_EQ(key.rfind("custom_Acme_", 0), 0u);
  ASSERT_FALSE(notifications("providers.changed").empty());
  EXPECT_EQ(notifications("providers.changed").back().dump().find("sk-rpc-secret-1"), std::string::npos);

  Json list = call("providers.list")["result"]["providers"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["key"], "ollama");
  EXPECT_EQ(list[0]["apiKey"], "ollama");
  // The settings page shows where a chat request really goes: Ollama's own chat path.
  EXPECT_EQ(list[0]["endpoint"], "http://127.0.0.1:11434/api/chat");
  // Other kinds show the base URL plus the chat-completions path, with the key masked and
  // hasApiKey telling the page that a key exists.
  EXPECT_EQ(list[1]["endpoint"], server.url("/v1") + "/chat/completions");
  EXPECT_EQ(list[1]["apiKey"], kMaskedApiKey);
  EXPECT_EQ(list[1]["hasApiKey"], true);
  EXPECT_EQ(list[1]["kind"], "openai-compatible");

  // Sending the mask back keeps the key; a new key replaces it.
  EXPECT_TRUE(call("providers.update", {{"key", key}, {"changes", {{"apiKey", kMaskedApiKey}, {"displayName", "Acme 2"}}}})["result"]["success"]);
  EXPECT_EQ(service->getProvider(key)->apiKey, "sk-rpc-secret-1");
  EXPECT_EQ(service->getProvider(key)->displayName, "Acme 2");
  EXPECT_EQ(call("providers.revealApiKey", {{"key", key}})["result"]["apiKey"], "sk-rpc-secret-1");

  // Unknown keys give success false rather than an RPC error, and a second remove of the same key
  // fails the same way.
  EXPECT_EQ(call("providers.update", {{"key", "nope"}, {"changes", Json::object()}})["result"]["success"], false);
  EXPECT_EQ(call("providers.remove", {{"key", key}})["result"]["success"], true);
  EXPECT_EQ(call("providers.remove", {{"key", key}})["result"]["success"], false);
}

// Wrong parameter types, a providerType that add rejects, and a missing key all give the JSON-RPC
// invalid-params code -32602; a well-typed but blank name passes validation and fails only in the
// service.
TEST_F(ProviderRpcTest, BadParametersAreRejected) {
  struct Case { std::string method; Json params; };
  const Case cases[] = {
      {"providers.add", {{"name", 5}}},
      {"providers.add", {{"name", "x"}, {"providerType", "anthropic"}}},
      {"providers.update", {{"key", "ollama"}, {"changes", "x"}}},
      {"providers.setActive", {{"key", "ollama"}, {"active", "yes"}}},
      {"providers.setModels", {{"key", "ollama"}, {"models", {1, 2}}}},
      {"providers.fetchModelList", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params)["error"]["code"], -32602) << c.method;
  EXPECT_EQ(call("providers.add", {{"name", "   "}})["result"]["success"], false);
}

TEST_F(ProviderRpcTest, ModelsSelectionAndCatalogue) {
  // Removing the current model b moves the selection to the first remaining model, a.
  Json r = call("providers.setModels", {{"key", "ollama"}, {"models", {"a", "b"}}});
  EXPECT_EQ(r["result"]["models"], (Json{"a", "b"}));
  call("selection.set", {{"provider", "ollama"}, {"model", "b"}});
  call("providers.removeModel", {{"key", "ollama"}, {"model", "b"}});
  EXPECT_EQ(call("selection.get")["result"], (Json{{"currentProvider", "ollama"}, {"currentModel", "a"}}));

  std::string key = call("providers.add", {{"name", "Acme"}, {"baseUrl", server.url("/v1")}, {"apiKey", "sk-rpc-2xxxx"}})["result"]["key"];
  // The fetched list comes back sorted: ids served as b-model then a-model are returned in
  // ascending order.
  server.enqueue(ScriptedResponse::json(200, {{"data", {{{"id", "b-model"}}, {{"id", "a-model"}}}}}));
  EXPECT_EQ(call("providers.fetchModelList", {{"key", key}})["result"], (Json{{"success", true}, {"models", {"a-model", "b-model"}}}));

  // Pointing the preset at the fake server sends the refresh there; the reply uses the same data
  // and id shape as the remote list.
  service->updateProvider("ollama", Json{{"baseUrl", server.url("")}});
  server.enqueue(ScriptedResponse::json(200, {{"data", {{{"id", "qwen3"}}}}}));
  Json refreshed = call("ollama.refresh")["result"];
  EXPECT_EQ(refreshed["success"], true);
  EXPECT_EQ(refreshed["state"]["models"], (Json{"qwen3"}));
  EXPECT_FALSE(notifications("ollama.changed").empty());
}
