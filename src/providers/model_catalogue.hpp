#pragma once
// Model catalogues: asking a provider's service which models it offers, the model
// test, and the local Ollama server manager. App thread only; every operation
// answers through its callback and never throws to its caller.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/http_client.hpp"
#include "providers/model_client.hpp"
#include "providers/provider_service.hpp"

namespace zv::providers {

struct ModelListResult {
  bool success = false;
  std::vector<std::string> models;
  std::string error;
  Json toJson() const;
};

// A short notice for the user (toast kinds: success, error, warning, info). `key` names the
// catalogue text of `message` (with `params`), so the page shows it in its own language.
struct Notice {
  std::string type;
  std::string message;
  std::string key = {};
  Json params = Json::object();
  Json toJson() const {
    Json out{{"type", type}, {"message", message}};
    if (!key.empty()) {
      out["messageKey"] = key;
      out["params"] = params;
    }
    return out;
  }
};

// Lists the models of one provider's service (OpenAI-style, or Gemini's native list).
class ModelListClient {
 public:
  using Done = std::function<void(std::optional<std::vector<std::string>> ids, std::string error)>;
  ModelListClient(std::string listUrl, std::string apiKey, bool gemini)
      : url_(std::move(listUrl)), apiKey_(std::move(apiKey)), gemini_(gemini) {}
  const std::string& url() const { return url_; }
  bool gemini() const { return gemini_; }
  // The raw ids as the service names them (untrimmed, unfiltered).
  void list(HttpClient& http, Done done) const;

 private:
  void listGeminiPage(HttpClient& http, std::string pageToken, std::shared_ptr<std::vector<std::string>> acc,
                      int page, Done done) const;
  std::string url_;
  std::string apiKey_;
  bool gemini_;
};

class ModelCatalogue {
 public:
  ModelCatalogue(ProviderService& providers, ModelClientContext ctx) : providers_(providers), ctx_(ctx) {}

  void fetchProviderModelList(const std::string& key, std::function<void(ModelListResult)> done);
  // Without a key the current provider is used; nullopt when no client can be made.
  std::optional<ModelListClient> createModelListClient(std::optional<std::string> key = std::nullopt);

  // useUnifiedModelManager
  bool isFetchingAllModels() const { return fetching_ > 0; }
  // Fails with the error text instead of a list.
  void fetchProviderModels(const std::string& key, std::function<void(std::optional<std::vector<std::string>>, std::string)> done);
  // Failures become an error notice and an empty list.
  void fetchAllModels(const std::string& key, std::function<void(std::vector<std::string>, std::vector<Notice>)> done);
  void testProviderModel(const std::string& key, const std::string& model, std::function<void(bool, std::vector<Notice>)> done);

  // Text shown for `messages.fetchModelsFailed`.
  static constexpr const char* kFetchModelsFailed = "Failed to fetch models";

 private:
  void fetchOllamaTags(const ProviderRecord& provider, std::function<void(std::optional<std::vector<std::string>>, std::string)> done);

  ProviderService& providers_;
  ModelClientContext ctx_;
  int fetching_ = 0;
};

// The text that follows "测试失败 ❌" for a failed model test. Without an HTTP answer the
// status rules are skipped: a "401" or "404" could only be digits of the address.
std::string testFailureSuffix(const std::string& message, bool httpAnswered = true);
// The kind behind that text: "badKey", "noSuchModel", "quota", "unreachable", or nullptr
// when the message itself is the explanation.
const char* testFailureKind(const std::string& message, bool httpAnswered = true);

class OllamaManageService {
 public:
  OllamaManageService(std::string baseURL, std::string apiKey) : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)) {}
  std::string getModelsListBaseURL() const;
  // Installed model ids, sorted; or the error message.
  void getModels(HttpClient& http, std::function<void(std::optional<std::vector<std::string>>, std::string)> done) const;

 private:
  std::string baseURL_;
  std::string apiKey_;
};

struct OllamaProviderStatus {
  bool isConfigured = false;
  bool isActive = false;
  std::optional<std::string> baseUrl;
  Json toJson() const;
};

// useOllamaModelManager: keeps the chosen models of provider "ollama" equal to the
// models installed on the server.
class OllamaModelManager {
 public:
  OllamaModelManager(ProviderService& providers, HttpClient& http) : providers_(providers), http_(http) {}

  OllamaProviderStatus getOllamaProviderStatus() const;
  bool isRefreshingLocal() const { return refreshing_; }
  const std::optional<std::string>& connectionError() const { return connectionError_; }
  // The catalogue key of the connection error and the detail it takes as {message} ("" when
  // none), so the page words it in the interface language.
  const std::string& connectionErrorKey() const { return connectionErrorKey_; }
  const std::string& connectionErrorDetail() const { return connectionErrorDetail_; }
  std::vector<std::string> getLocalModels() const;

  void refreshLocalModels(std::function<void(std::vector<Notice>)> done);
  void checkOllamaConnection(std::function<void(bool, std::vector<Notice>)> done);

 private:
  std::optional<OllamaManageService> client(std::vector<Notice>& notices);
  void setConnectionError(const char* key, const std::string& prefix, const std::string& detail);
  void clearConnectionError();
  Notice connectionErrorNotice() const;

  ProviderService& providers_;
  HttpClient& http_;
  bool refreshing_ = false;
  std::optional<std::string> connectionError_;
  std::string connectionErrorKey_;
  std::string connectionErrorDetail_;
};

}  // namespace zv::providers
