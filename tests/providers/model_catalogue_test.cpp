/*
 * Tests the model catalogue and the local-model manager against a loopback fake HTTP server. Each
 * fixture test registers or stores a provider through the base fixture's service, queues scripted
 * responses, starts a call, and spins the loop until its callback fires. It then checks the
 * result, the recorded requests, the notices and the log. The fake server answers in queue order
 * and keeps every request for the whole test, so a test queues one response per expected request
 * and counts request indices across all its calls.
 */
#include "providers/model_catalogue.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "support/fake_http_server.hpp"

using namespace std::chrono_literals;
using namespace zv::providers;
using namespace zv::providers::test;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

// Base-fixture members, the loop among them, are built first, then http, scheduler and server in
// declaration order. The catalogue is made in the constructor body after start(), so *service is
// read only once the fixture has started.
class CatalogueTest : public ProviderFixture {
 protected:
  CatalogueTest() {
    start();
    catalogueOwner = std::make_unique<ModelCatalogue>(*service, ModelClientContext{http, scheduler});
  }

  zv::HttpClient http{loop};
  LoopScheduler scheduler{loop};
  FakeHttpServer server;
  // Held by pointer so that construction can wait for start() in the constructor body.
  std::unique_ptr<ModelCatalogue> catalogueOwner;
  ModelCatalogue& cat() { return *catalogueOwner; }

  // Adds a provider through the service's normal path and returns the key it assigns. The default
  // key is the one the bearer-header checks expect, and an empty key adds a provider with no key.
  std::string addCustom(const std::string& name, const std::string& base, const std::string& key = "sk-list-123456") {
    NewProviderInput in = input(name, {}, key);
    in.baseUrl = base;
    return service->addProvider(in);
  }

  // Stored records under the well-known keys, as older data has them.
  void putKnown(const std::string& key, const std::string& base) {
    // Written straight into the providers store, not through addProvider, which lets the test
    // choose a known key such as "gemini" for a custom-origin record.
    ProviderRecord r;
    r.key = key;
    r.origin = "custom";
    r.displayName = key;
    r.apiKey = "AIza-test-key-1";
    r.baseUrl = base;
    service->updateProvider("ollama", Json::object());  // no-op, keeps the service warm
    providers().put(toJson(r, false));
    // Waits up to two seconds for the service to see the record. The outcome is not checked here,
    // so a record that never appears shows up as a failed list() later.
    loop.runUntil([&] { return service->getProvider(key) != nullptr; }, 2s);
  }

  // Runs one list fetch to completion. If the callback never fires, the EXPECT fails and a default
  // result is returned, so callers fail on its fields instead of on an empty optional.
  ModelListResult list(const std::string& key) {
    std::optional<ModelListResult> out;
    cat().fetchProviderModelList(key, [&](ModelListResult r) { out = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    return out.value_or(ModelListResult{});
  }
};

// Ids are kept exactly as given, blanks and padding included, so the cleanup being tested is the
// catalogue's own.
Json openAiList(std::vector<std::string> ids) {
  Json data = Json::array();
  for (auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "x"}});
  return Json{{"object", "list"}, {"data", data}};
}

}  // namespace

// Traced: padding is trimmed, the empty and blank ids are dropped, "whisper-1" and "dall-e-3" are
// left out, and the rest sorts by byte value, which puts "Zeta" before "alpha". The base ends in
// "/", yet the target has a single slash.
TEST_F(CatalogueTest, OpenAIStyleListIsCleanedAndSorted) {
  std::string key = addCustom("Acme", server.url("/v1/"));
  server.enqueue(ScriptedResponse::json(200, openAiList({" gpt-4o ", "whisper-1", "dall-e-3", "", "  ", "Zeta", "alpha"})));
  auto r = list(key);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.models, (std::vector<std::string>{"Zeta", "alpha", "gpt-4o"}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-list-123456");
  EXPECT_EQ(req.header("Accept"), "application/json");
}

// Local servers (LM Studio, vLLM, llama.cpp) need no key: the list is fetched without one and
// without an empty Authorization header.
TEST_F(CatalogueTest, AServerWithoutAKeyListsItsModels) {
  std::string key = addCustom("Local", server.url("/v1"), "");
  server.enqueue(ScriptedResponse::json(200, openAiList({"local-model"})));
  auto r = list(key);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.models, std::vector<std::string>{"local-model"});
  EXPECT_FALSE(server.requests().at(0).header("Authorization"));
}

// The cases share the server, and only those with a response queue one. The first two must fail
// before any request is sent, or a later case would read the wrong answer.
TEST_F(CatalogueTest, ListFailures) {
  std::string key = addCustom("Acme", server.url("/v1"));
  std::string noBase = addCustom("NoBase", "");
  struct Case { std::string name; std::string key; std::optional<ScriptedResponse> response; std::string error; };
  const std::vector<Case> cases = {
      {"unknown provider", "nope", std::nullopt, "Provider not found"},
      {"incomplete connection", noBase, std::nullopt, "Failed to create API client"},
      {"error status", key, ScriptedResponse::text(401, "bad key"), "[Provider Instance] Failed to fetch models: 401 Unauthorized bad key"},
      {"not json", key, ScriptedResponse::text(200, "<html>"), "[Provider Instance] Received invalid JSON from model list request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response) server.enqueue(*c.response);
    auto r = list(c.key);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
  }
  // rfind at position 0 is a starts-with test: at least one failure for key must be logged with
  // this prefix and the provider's key.
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [&](const std::string& l) {
    return l.rfind("[Model Management] Failed to fetch models for " + key + ":", 0) == 0;
  }));
}

// The "gemini" key lists natively. The API key goes in the query rather than a header,
// nextPageToken is followed as pageToken, and only models whose methods include generateContent
// are kept, so the embedding model is dropped. The "models/" prefix is cut. The "google" key on an
// openai-style base uses /models with a bearer header instead.
TEST_F(CatalogueTest, GeminiListsNativelyAndGoogleUsesBearer) {
  putKnown("gemini", server.url("/v1beta"));
  Json page1 = {{"models", {{{"name", "models/gemini-2.5-flash"}, {"supportedGenerationMethods", {"generateContent", "countTokens"}}},
                            {{"name", "models/text-embedding-004"}, {"supportedGenerationMethods", {"embedContent"}}}}},
                {"nextPageToken", "p2"}};
  Json page2 = {{"models", {{{"name", "models/gemini-2.5-pro"}, {"supportedGenerationMethods", {"generateContent"}}}}}};
  server.enqueue(ScriptedResponse::json(200, page1));
  server.enqueue(ScriptedResponse::json(200, page2));
  auto r = list("gemini");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.models, (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-pro"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models?key=AIza-test-key-1");
  EXPECT_EQ(reqs[1].target, "/v1beta/models?key=AIza-test-key-1&pageToken=p2");
  EXPECT_FALSE(reqs[0].header("Authorization"));

  putKnown("google", server.url("/v1beta/openai"));
  server.enqueue(ScriptedResponse::json(200, openAiList({"models/gemini-2.5-flash"})));
  auto g = list("google");
  ASSERT_TRUE(g.success) << g.error;
  // Index 2, because the server still holds both "gemini" requests.
  EXPECT_EQ(server.requests()[2].target, "/v1beta/openai/models");
  EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer AIza-test-key-1");
}

// An empty stored base fails without any request. Once a base is set, the list comes from
// /api/tags and nameless entries are dropped. The server's order is kept, unlike the sorted list
// in the first test.
TEST_F(CatalogueTest, OllamaListUsesTheStoredBase) {
  service->updateProvider("ollama", Json{{"baseUrl", ""}});
  auto empty = list("ollama");
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.error, "Ollama base URL not configured");

  service->updateProvider("ollama", Json{{"baseUrl", server.url("/")}});
  server.enqueue(ScriptedResponse::json(200, {{"models", {{{"name", "qwen3:latest"}}, {{"name", ""}}, {{"name", "llama3.2:latest"}}}}}));
  auto r = list("ollama");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.models, (std::vector<std::string>{"qwen3:latest", "llama3.2:latest"}));
  EXPECT_EQ(server.requests()[0].target, "/api/tags");
}

// An unknown key reaches the callback as an empty list plus one notice. The fetching flag is down
// again afterwards, so the failure path clears it as well.
TEST_F(CatalogueTest, FetchAllModelsReportsFailureAsNoticeAndEmptyList) {
  std::optional<std::pair<std::vector<std::string>, std::vector<Notice>>> out;
  cat().fetchAllModels("nope", [&](auto models, auto notices) { out.emplace(models, notices); });
  ASSERT_TRUE(loop.runUntil([&] { return out.has_value(); }));
  EXPECT_TRUE(out->first.empty());
  ASSERT_EQ(out->second.size(), 1u);
  EXPECT_EQ(out->second[0].message, "Provider nope not found");
  EXPECT_FALSE(cat().isFetchingAllModels());
}

// Rules are tried in order and the first match picks the suffix. "401 and rate limit" gets the
// same suffix as the key errors because the 401 rule comes before the rate-limit rule. A message
// no rule matches is appended as it is, and an empty message gives an empty suffix.
TEST(ModelTestSuffix, FirstMatchingRuleWins) {
  const std::pair<std::string, std::string> cases[] = {
      {"Incorrect key (HTTP 401)", " - API Key 无效"},
      {"401 and rate limit", " - API Key 无效"},
      {"invalid_api_key", " - API Key 无效"},
      {"model_not_found", " - 模型不存在"},
      {"HTTP 404", " - 模型不存在"},
      {"You exceeded your current quota", " - 配额不足"},
      {"rate limit reached", " - 配额不足"},
      {"ECONNREFUSED: Failed to connect", " - 无法连接到服务"},
      {"无法连接", " - 无法连接到服务"},
      {"something else", " - something else"},
      {"", ""},
  };
  for (const auto& [msg, suffix] : cases) EXPECT_EQ(testFailureSuffix(msg), suffix) << msg;
  // No HTTP answer: digits of the address are no status.
  for (const char* refused : {"connect ECONNREFUSED 127.0.0.1:40401", "connect ECONNREFUSED 127.0.0.1:34045"}) {
    EXPECT_EQ(testFailureSuffix(refused, false), " - 无法连接到服务") << refused;
  }
}

// Two responses are queued for the two cases against key, in case order: the 200 for the success
// case, then the 401 for the bad-key case. The "Down" case never reaches the fake server.
TEST_F(CatalogueTest, TestProviderModelOneShot) {
  std::string key = addCustom("Acme", server.url("/v1"));
  server.enqueue(ScriptedResponse::json(200, {{"choices", {{{"message", {{"content", "Hi"}}}, {"finish_reason", "stop"}}}}}));
  server.enqueue(ScriptedResponse::json(401, {{"error", {{"message", "Incorrect API key provided"}}}}));
  std::string refused;
  {
    // Destroyed at the end of the block, so nothing listens on its address any more and the
    // connect is expected to be refused.
    FakeHttpServer gone;
    refused = gone.url("/v1");
  }
  std::string down = addCustom("Down", refused);

  // Each notice also names its catalogue text, so the page shows it in its own language.
  struct Case { std::string key; bool ok; std::string notice; std::string messageKey; };
  const Case cases[] = {
      {key, true, "模型 gpt-x 测试成功 ✅", "modelManager.testSucceeded"},
      {key, false, "模型 gpt-x 测试失败 ❌ - API Key 无效", "modelManager.testFailedKind.badKey"},
      {down, false, "模型 gpt-x 测试失败 ❌ - 无法连接到服务", "modelManager.testFailedKind.unreachable"},
  };
  for (const auto& c : cases) {
    std::optional<std::pair<bool, std::vector<Notice>>> out;
    cat().testProviderModel(c.key, "gpt-x", [&](bool ok, std::vector<Notice> n) { out.emplace(ok, n); });
    ASSERT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    EXPECT_EQ(out->first, c.ok);
    ASSERT_EQ(out->second.size(), 1u);
    EXPECT_EQ(out->second[0].message, c.notice);
    Json wire = out->second[0].toJson();
    EXPECT_EQ(wire["messageKey"], c.messageKey);
    EXPECT_EQ(wire["params"], (Json{{"model", "gpt-x"}}));
  }
  // Request 0 is the success case's test call: one fixed user message, a low temperature, at most
  // ten tokens, and no stream field.
  Json sent = server.requests()[0].json();
  EXPECT_EQ(sent["messages"], (Json{{{"role", "user"}, {"content", "Hello, this is a test message."}}}));
  EXPECT_EQ(sent["temperature"], 0.1);
  EXPECT_EQ(sent["max_tokens"], 10);
  EXPECT_FALSE(sent.contains("stream"));
}

// The manager lists from /v1/models under the stored base and compares the result with
// selectedModels {"b","c"}. The server's {"b","a"} gives one new model ("a") and one removed
// ("c"), reported as a success notice and then an info notice, each with a count param. The local
// list keeps the server's order.
TEST_F(CatalogueTest, OllamaManagerRefreshMirrorsTheServer) {
  OllamaModelManager manager(*service, http);
  service->updateProvider("ollama", Json{{"baseUrl", server.url("/")}, {"apiKey", ""}, {"selectedModels", {"b", "c"}}});
  auto refresh = [&] {
    std::optional<std::vector<Notice>> out;
    manager.refreshLocalModels([&](std::vector<Notice> n) { out = std::move(n); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    EXPECT_FALSE(manager.isRefreshingLocal());
    return out.value_or(std::vector<Notice>{});
  };
  server.enqueue(ScriptedResponse::json(200, openAiList({"b", "a"})));
  auto notices = refresh();
  EXPECT_EQ(manager.getLocalModels(), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].toJson(), (Json{{"type", "success"}, {"message", "发现 1 个新模型"},
                                       {"messageKey", "modelManager.ollama.foundModels"}, {"params", {{"count", 1}}}}));
  EXPECT_EQ(notices[1].toJson(), (Json{{"type", "info"}, {"message", "移除 1 个已删除的模型"},
                                       {"messageKey", "modelManager.ollama.removedModels"}, {"params", {{"count", 1}}}}));
  auto req = server.requests()[0];
  EXPECT_EQ(req.target, "/v1/models");  // trailing "/" of the base removed
  // A bearer value is sent even though the stored apiKey is empty.
  EXPECT_EQ(req.header("Authorization"), "Bearer ollama");

  // The same names in another order produce no notices. So the comparison ignores order, and it
  // now starts from what the first refresh found.
  server.enqueue(ScriptedResponse::json(200, openAiList({"a", "b"})));
  EXPECT_TRUE(refresh().empty());
  EXPECT_FALSE(manager.connectionError());
  EXPECT_EQ(manager.connectionErrorKey(), "");

  // Server down: the list stays, the error says so.
  server.stop();
  // ok starts true, so the check proves the callback set it to false.
  bool answered = false, ok = true;
  manager.checkOllamaConnection([&](bool r, std::vector<Notice>) { answered = true; ok = r; });
  ASSERT_TRUE(loop.runUntil([&] { return answered; }));
  EXPECT_FALSE(ok);
  ASSERT_TRUE(manager.connectionError());
  EXPECT_EQ(manager.connectionError()->rfind("Ollama服务连接失败: ", 0), 0u);
  // The page words it from the key, with the detail after the fixed text.
  EXPECT_EQ(manager.connectionErrorKey(), "modelManager.ollama.connectFailed");
  EXPECT_EQ("Ollama服务连接失败: " + manager.connectionErrorDetail(), *manager.connectionError());
  // With the server down, refresh gives one failure notice whose message param is the detail after
  // the fixed prefix. It switches the error key to the refresh key and leaves the last good list
  // in place.
  auto failed = refresh();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message.rfind("刷新本地模型失败: ", 0), 0u);
  EXPECT_EQ(failed[0].key, "modelManager.ollama.refreshFailed");
  EXPECT_EQ("刷新本地模型失败: " + failed[0].params["message"].get<std::string>(), failed[0].message);
  EXPECT_EQ(manager.connectionErrorKey(), "modelManager.ollama.refreshFailed");
  EXPECT_EQ(manager.getLocalModels(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
    return l == "[OllamaManageService] 无法连接到Ollama服务，请确保Ollama正在运行";
  }));
}

// With no base, the refresh callback runs before any loop turn, which is why out is checked
// without runUntil. It sets the incomplete error with an empty detail and sends nothing.
TEST_F(CatalogueTest, OllamaManagerNeedsAStoredBase) {
  OllamaModelManager manager(*service, http);
  service->updateProvider("ollama", Json{{"baseUrl", ""}});
  EXPECT_FALSE(manager.getOllamaProviderStatus().isConfigured);
  std::optional<std::vector<Notice>> out;
  manager.refreshLocalModels([&](std::vector<Notice> n) { out = std::move(n); });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].message, "Ollama配置不完整，请先配置Ollama服务地址");
  EXPECT_EQ(manager.connectionError(), "Ollama配置不完整，请先配置Ollama服务地址");
  EXPECT_EQ(manager.connectionErrorKey(), "modelManager.ollama.incomplete");
  EXPECT_EQ(manager.connectionErrorDetail(), "");
  EXPECT_EQ(server.requestCount(), 0u);
  // An empty base and an empty key fall back to the default local address with /v1 appended.
  EXPECT_EQ(OllamaManageService("", "").getModelsListBaseURL(), "http://127.0.0.1:11434/v1");
}
