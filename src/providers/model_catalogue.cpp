/*
 * Fetches the list of model ids each configured provider serves and tests a single model with a
 * tiny request, turning every result into either a model list or user-facing notices.
 * ModelCatalogue looks up the provider record, then takes one of two paths: Ollama's own tags
 * endpoint, or a ModelListClient that reads an OpenAI-style /models list, paging through Gemini's
 * list with the key in the URL. OllamaManageService reads Ollama's OpenAI-style list;
 * OllamaModelManager uses it to check the connection and to make the provider's selected models
 * match the server's, keeping the last connection error in its own fields. All results arrive
 * through callbacks from HttpClient::fetch.
 */
#include "providers/model_catalogue.hpp"

#include <algorithm>
#include <cctype>

#include "providers/provider_registry.hpp"
#include "util/log.hpp"
#include "util/percent_encode.hpp"

namespace zv::providers {

namespace {

// Each area logs under its own name, so messages from these paths can be told apart in the log.
const log::Logger catalogueLog("Model Management");
const log::Logger instanceLog("Provider Instance");
const log::Logger ollamaLog("Ollama");
const log::Logger manageLog("OllamaManageService");
const log::Logger managerLog("useOllamaModelManager");
const log::Logger unifiedLog("useUnifiedModelManager");

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool contains(const std::string& s, std::string_view p) { return s.find(p) != std::string::npos; }

std::string joinNames(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

Json ModelListResult::toJson() const {
  Json j{{"success", success}, {"models", models}};
  if (!success) j["error"] = error;
  return j;
}

Json OllamaProviderStatus::toJson() const {
  return Json{{"isConfigured", isConfigured}, {"isActive", isActive}, {"baseUrl", baseUrl ? Json(*baseUrl) : Json(nullptr)}};
}

// ---- List clients ----

void ModelListClient::list(HttpClient& http, Done done) const {
  // The Gemini branch needs the key and page token added as query parameters, so it uses its own
  // request builder.
  if (gemini_) {
    // Gemini needs a URL that can take a query parameter.
    if (url_.rfind("http://", 0) != 0 && url_.rfind("https://", 0) != 0) {
      done(std::nullopt, "[Provider Instance] Invalid Gemini endpoint: " + url_);
      return;
    }
    listGeminiPage(http, "", std::make_shared<std::vector<std::string>>(), 0, std::move(done));
    return;
  }
  HttpRequest req;
  req.url = url_;
  req.headers = {{"Accept", "application/json"}};
  // The bearer header is sent only when a key is set, which lets keyless local services list their
  // models.
  if (!apiKey_.empty()) req.headers.push_back({"Authorization", "Bearer " + apiKey_});
  req.stallTimeout = std::chrono::seconds(60);
  http.fetch(req, [done = std::move(done)](const HttpResult& r, std::string body) {
    if (!r.ok()) return done(std::nullopt, r.error);
    // A non-2xx answer fails with the status, reason and raw body, so the service's own error text
    // reaches the user.
    if (r.status < 200 || r.status >= 300)
      return done(std::nullopt, "[Provider Instance] Failed to fetch models: " + std::to_string(r.status) + " " +
                                    r.statusText + " " + body);
    auto j = parseJson(body);
    if (!j) return done(std::nullopt, "[Provider Instance] Received invalid JSON from model list request");
    std::vector<std::string> ids;
    // A valid answer with no data array, or entries without string ids, succeeds with fewer or no
    // ids rather than failing.
    if (j->is_object() && j->contains("data") && (*j)["data"].is_array())
      for (const auto& e : (*j)["data"])
        if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.push_back(e["id"].get<std::string>());
    done(std::move(ids), {});
  });
}

void ModelListClient::listGeminiPage(HttpClient& http, std::string pageToken,
                                     std::shared_ptr<std::vector<std::string>> acc, int page, Done done) const {
  HttpRequest req;
  // The key goes into the query string, after "?" or after "&" when the URL already has a query,
  // and is percent-encoded so reserved characters in it cannot break the URL.
  req.url = url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "key=" + percentEncode(apiKey_);
  if (!pageToken.empty()) req.url += "&pageToken=" + percentEncode(pageToken);
  req.headers = {{"Accept", "application/json"}};
  req.stallTimeout = std::chrono::seconds(60);
  // The callback runs after this call returns, so it carries its own copy of the client for the
  // next page; acc is shared by pointer so all pages fill one list.
  ModelListClient self = *this;
  http.fetch(req, [self, &http, acc, page, done = std::move(done)](const HttpResult& r, std::string body) {
    if (!r.ok()) return done(std::nullopt, r.error);
    if (r.status < 200 || r.status >= 300)
      return done(std::nullopt, "[Provider Instance] Failed to fetch models: " + std::to_string(r.status) + " " +
                                    r.statusText + " " + body);
    auto j = parseJson(body);
    if (!j || !j->is_object())
      return done(std::nullopt, "[Provider Instance] Received invalid JSON from Gemini model list request");
    if (j->contains("models") && (*j)["models"].is_array()) {
      for (const auto& m : (*j)["models"]) {
        if (!m.is_object()) continue;
        bool chat = false;
        if (m.contains("supportedGenerationMethods") && m["supportedGenerationMethods"].is_array())
          for (const auto& g : m["supportedGenerationMethods"]) chat |= g == "generateContent";
        if (!chat || !m.contains("name") || !m["name"].is_string()) continue;
        std::string name = m["name"].get<std::string>();
        // Keeps what follows the last slash, so "models/gemini-1.5-pro" becomes "gemini-1.5-pro";
        // a name with no slash is kept whole.
        std::string id = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
        if (!id.empty()) acc->push_back(id);
      }
    }
    std::string next = j->contains("nextPageToken") && (*j)["nextPageToken"].is_string()
                           ? (*j)["nextPageToken"].get<std::string>()
                           : "";
    // Pages are numbered from 0, so at most 21 pages are fetched; after that the list ends with
    // what has been gathered even if the service offers more.
    if (!next.empty() && page < 20) {
      self.listGeminiPage(http, next, acc, page + 1, done);
      return;
    }
    done(std::move(*acc), {});
  });
}

// ---- Catalogue ----

std::optional<ModelListClient> ModelCatalogue::createModelListClient(std::optional<std::string> key) {
  // With no key given, the provider currently selected is used.
  if (!key || key->empty()) {
    std::string current = providers_.selection().currentProvider();
    if (current.empty()) {
      instanceLog.error("No provider specified");
      return std::nullopt;
    }
    key = current;
  }
  try {
    providers_.ready();
  } catch (const std::exception& e) {
    instanceLog.error("Provider not found:", *key);
    return std::nullopt;
  }
  const ProviderRecord* p = providers_.getProvider(*key);
  if (!p) {
    instanceLog.error("Provider not found:", *key);
    return std::nullopt;
  }
  auto base = getEffectiveBaseUrl(p);
  // A list needs an address; a key only where the service asks for one (Gemini's is in the URL).
  bool gemini = *key == "gemini";
  if (!base || (gemini && p->apiKey.empty())) {
    instanceLog.error("Provider \"" + p->displayName + "\" is missing API Key or Base URL.");
    return std::nullopt;
  }
  std::string url = stripTrailingSlashes(trim(*base)) + "/models";
  // The fixed placeholder "ollama" is not handed to log::addSecret; any other non-empty key is.
  if (!p->apiKey.empty() && p->apiKey != "ollama") log::addSecret(p->apiKey);
  return ModelListClient(url, p->apiKey, gemini);
}

void ModelCatalogue::fetchOllamaTags(const ProviderRecord& provider,
                                     std::function<void(std::optional<std::vector<std::string>>, std::string)> done) {
  std::string base = provider.baseUrl.value_or("");
  // A blank base URL fails without sending a request.
  if (trim(base).empty()) {
    std::string msg = "Ollama base URL not configured";
    ollamaLog.error("Failed to fetch models:", msg);
    done(std::nullopt, msg);
    return;
  }
  HttpRequest req;
  req.url = stripTrailingSlashes(trim(base)) + "/api/tags";
  req.stallTimeout = std::chrono::seconds(60);
  ctx_.http.fetch(req, [done = std::move(done)](const HttpResult& r, std::string body) {
    std::string error;
    std::vector<std::string> names;
    if (!r.ok()) {
      error = r.error;
    } else if (r.status < 200 || r.status >= 300) {
      error = "HTTP " + std::to_string(r.status) + ": " + r.statusText;
    } else if (auto j = parseJson(body); !j) {
      error = "Invalid JSON from Ollama";
    } else if (j->is_object() && j->contains("models") && (*j)["models"].is_array()) {
      for (const auto& m : (*j)["models"])
        if (m.is_object() && m.contains("name") && m["name"].is_string() && !m["name"].get<std::string>().empty())
          names.push_back(m["name"].get<std::string>());
    }
    if (!error.empty()) {
      ollamaLog.error("Failed to fetch models:", error);
      done(std::nullopt, error);
      return;
    }
    done(std::move(names), {});
  });
}

void ModelCatalogue::fetchProviderModelList(const std::string& key, std::function<void(ModelListResult)> done) {
  // The fail helper logs under the provider key and replaces an empty error with
  // kFetchModelsFailed, so callers always get a message.
  auto fail = [key, done](std::string error) {
    catalogueLog.error("Failed to fetch models for " + key + ":", error);
    ModelListResult r;
    r.error = error.empty() ? kFetchModelsFailed : error;
    done(std::move(r));
  };
  try {
    providers_.ready();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const ProviderRecord* p = providers_.getProvider(key);
  if (!p) {
    ModelListResult r;
    r.error = "Provider not found";
    done(std::move(r));
    return;
  }
  // Ollama is listed through its tags endpoint rather than an OpenAI-style /models list.
  if (key == "ollama") {
    fetchOllamaTags(*p, [fail, done](std::optional<std::vector<std::string>> names, std::string error) {
      if (!names) return fail(error);
      ModelListResult r;
      r.success = true;
      r.models = std::move(*names);
      done(std::move(r));
    });
    return;
  }
  auto client = createModelListClient(key);
  if (!client) {
    ModelListResult r;
    r.error = "Failed to create API client";
    done(std::move(r));
    return;
  }
  client->list(ctx_.http, [fail, done](std::optional<std::vector<std::string>> ids, std::string error) {
    if (!ids) return fail(error);
    std::vector<std::string> models;
    for (const auto& raw : *ids) {
      std::string id = trim(raw);
      // Ids naming speech or image models (containing "whisper" or "dall-e") are dropped, and the
      // rest are trimmed and sorted before they are returned.
      if (id.empty() || contains(id, "whisper") || contains(id, "dall-e")) continue;
      models.push_back(id);
    }
    std::sort(models.begin(), models.end());
    ModelListResult r;
    r.success = true;
    r.models = std::move(models);
    done(std::move(r));
  });
}

void ModelCatalogue::fetchProviderModels(const std::string& key,
                                         std::function<void(std::optional<std::vector<std::string>>, std::string)> done) {
  try {
    providers_.ready();
  } catch (const std::exception& e) {
    return done(std::nullopt, e.what());
  }
  // An unknown provider fails here with its key in the message, before fetchProviderModelList is
  // called.
  if (!providers_.getProvider(key)) return done(std::nullopt, "Provider " + key + " not found");
  fetchProviderModelList(key, [done](ModelListResult r) {
    if (!r.success) return done(std::nullopt, r.error.empty() ? kFetchModelsFailed : r.error);
    done(std::move(r.models), {});
  });
}

void ModelCatalogue::fetchAllModels(const std::string& key,
                                    std::function<void(std::vector<std::string>, std::vector<Notice>)> done) {
  // fetching_ counts requests still in flight; it drops again in the callback, whatever the
  // outcome.
  ++fetching_;
  fetchProviderModels(key, [this, done](std::optional<std::vector<std::string>> models, std::string error) {
    --fetching_;
    if (!models) {
      std::string msg = error.empty() ? kFetchModelsFailed : error;
      unifiedLog.error("获取全部模型失败:", msg);
      // The notice gets a translation key only for the default message; a service's own error text
      // is shown as it is.
      done({}, {Notice{"error", msg, msg == kFetchModelsFailed ? "messages.fetchModelsFailed" : ""}});
      return;
    }
    done(std::move(*models), {});
  });
}

const char* testFailureKind(const std::string& message, bool httpAnswered) {
  // Checks run in order, so a message with both "401" and "quota" counts as badKey. The key and
  // model checks need an HTTP answer, so a network error whose text happens to contain "404" is
  // not taken for a missing model.
  if (httpAnswered && (contains(message, "401") || contains(message, "invalid_api_key"))) return "badKey";
  if (httpAnswered && (contains(message, "404") || contains(message, "model_not_found"))) return "noSuchModel";
  if (contains(message, "quota") || contains(message, "limit")) return "quota";
  if (contains(message, "连接") || contains(message, "ECONNREFUSED")) return "unreachable";
  return nullptr;
}

std::string testFailureSuffix(const std::string& message, bool httpAnswered) {
  if (message.empty()) return "";
  const char* kind = testFailureKind(message, httpAnswered);
  // A message of no known kind is shown after " - " as it is.
  if (!kind) return " - " + message;
  const std::string k = kind;
  if (k == "badKey") return " - API Key 无效";
  if (k == "noSuchModel") return " - 模型不存在";
  if (k == "quota") return " - 配额不足";
  return " - 无法连接到服务";
}

void ModelCatalogue::testProviderModel(const std::string& key, const std::string& model,
                                       std::function<void(bool, std::vector<Notice>)> done) {
  try {
    providers_.ready();
  } catch (const std::exception& e) {
    return done(false, {Notice{"error", e.what()}});
  }
  const ProviderRecord* p = providers_.getProvider(key);
  if (!p) return done(false, {Notice{"error", "Provider " + key + " not found"}});
  ModelClientConfig config;
  config.provider = key;
  config.model = model;
  config.baseURL = getEffectiveBaseUrl(p);
  if (!p->apiKey.empty()) config.apiKey = p->apiKey;
  ModelRequest req;
  // A one-line prompt with at most 10 tokens keeps the test cheap; any successful generation
  // counts as a pass.
  req.messages.push_back({"user", {ModelPart::makeText("Hello, this is a test message.")}});
  req.temperature = 0.1;
  req.maxTokens = 10;
  auto client = std::make_shared<ModelClient>(ctx_, config);
  // The callback holds the client, which keeps it alive until the answer arrives.
  client->generate(std::move(req), [client, model, done](GenerateOutcome out) {
    if (out.result) {
      done(true, {Notice{"success", "模型 " + model + " 测试成功 ✅", "modelManager.testSucceeded", {{"model", model}}}});
      return;
    }
    const ModelError& e = *out.error;
    log::Logger().error("Model " + model + " test failed:", e.message);
    // The status code joins the message for the match: services rarely repeat it in
    // their own error text, and "401" is what tells a bad key apart.
    std::string match = e.message;
    if (e.status) match += " (HTTP " + std::to_string(e.status) + ")";
    std::string suffix = testFailureSuffix(match, e.status != 0);
    // When no kind matched, the suffix would include the status added above; it is rebuilt from
    // the service's message alone. For example "server error" with status 500 gives " - server
    // error", while "Unauthorized" with 401 matches badKey.
    if (suffix == " - " + match) suffix = " - " + e.message;
    Notice notice{"error", "模型 " + model + " 测试失败 ❌" + suffix, "", {{"model", model}}};
    // The notice key follows the same match as the suffix: a kind key first, otherwise a generic
    // key, carrying the message as a parameter when there is one.
    if (const char* kind = match.empty() ? nullptr : testFailureKind(match, e.status != 0)) {
      notice.key = std::string("modelManager.testFailedKind.") + kind;
    } else if (e.message.empty()) {
      notice.key = "modelManager.testFailed";
    } else {
      notice.key = "modelManager.testFailedBecause";
      notice.params["message"] = e.message;
    }
    done(false, {std::move(notice)});
  });
}

// ---- Ollama manager ----

std::string OllamaManageService::getModelsListBaseURL() const {
  // Falls back to kOllamaDefaultAddress when no base is set, and drops only a single trailing
  // slash before adding "/v1".
  std::string base = baseURL_.empty() ? std::string(kOllamaDefaultAddress) : baseURL_;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1";
}

void OllamaManageService::getModels(HttpClient& http,
                                    std::function<void(std::optional<std::vector<std::string>>, std::string)> done) const {
  manageLog.info("正在获取Ollama模型列表...");
  std::string url = getModelsListBaseURL() + "/models";
  manageLog.info("请求URL: " + url);
  HttpRequest req;
  req.url = url;
  // With no key set, the placeholder "ollama" is sent as the bearer token.
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + (apiKey_.empty() ? "ollama" : apiKey_)}};
  req.stallTimeout = std::chrono::seconds(60);
  http.fetch(req, [done = std::move(done)](const HttpResult& r, std::string body) {
    auto fail = [&](const std::string& message, const std::string& code, long status) {
      manageLog.warn("从Ollama /v1/models获取模型失败:", message);
      // These network codes get a hint that the service may not be running and 429 a rate-limit
      // warning; anything else is logged as an error. done gets the message in every case.
      if (code == "ECONNREFUSED" || code == "ENOTFOUND" || code == "ECONNRESET")
        manageLog.warn("无法连接到Ollama服务，请确保Ollama正在运行");
      else if (status == 429)
        manageLog.warn("Ollama请求频率限制");
      else
        manageLog.error("Ollama API发生未知错误:", message);
      done(std::nullopt, message);
    };
    if (!r.ok()) return fail(r.error, r.errorCode, 0);
    if (r.status < 200 || r.status >= 300)
      return fail("HTTP " + std::to_string(r.status) + ": " + r.statusText, "", r.status);
    auto j = parseJson(body);
    if (!j) return fail("Invalid JSON from Ollama", "", 0);
    std::vector<std::string> ids;
    if (j->is_object() && j->contains("data") && (*j)["data"].is_array())
      for (const auto& e : (*j)["data"])
        if (e.is_object() && e.contains("id") && e["id"].is_string() && !trim(e["id"].get<std::string>()).empty())
          ids.push_back(e["id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    manageLog.info("成功获取到 " + std::to_string(ids.size()) + " 个Ollama模型:", joinNames(ids));
    done(std::move(ids), {});
  });
}

OllamaProviderStatus OllamaModelManager::getOllamaProviderStatus() const {
  OllamaProviderStatus s;
  const ProviderRecord* p = providers_.getProvider("ollama");
  // With no Ollama record, the default status is returned: not configured, not active, no base
  // URL.
  if (!p) return s;
  s.isConfigured = p->baseUrl && !p->baseUrl->empty();
  s.isActive = p->isActive;
  s.baseUrl = p->baseUrl;
  return s;
}

std::vector<std::string> OllamaModelManager::getLocalModels() const {
  return providers_.getProviderSelectedModels("ollama");
}

// The full text, the translation key and the detail are kept apart, so connectionErrorNotice can
// give both the text and a parameter for the key.
void OllamaModelManager::setConnectionError(const char* key, const std::string& prefix, const std::string& detail) {
  connectionError_ = prefix + detail;
  connectionErrorKey_ = key;
  connectionErrorDetail_ = detail;
}

Notice OllamaModelManager::connectionErrorNotice() const {
  return Notice{"error", connectionError_.value_or(""), connectionErrorKey_, {{"message", connectionErrorDetail_}}};
}

void OllamaModelManager::clearConnectionError() {
  connectionError_.reset();
  connectionErrorKey_.clear();
  connectionErrorDetail_.clear();
}

// Succeeds only with an Ollama record that has a non-empty base URL, and then clears any earlier
// connection error; every failure both records the error and adds its notice.
std::optional<OllamaManageService> OllamaModelManager::client(std::vector<Notice>& notices) {
  try {
    providers_.ready();
    const ProviderRecord* p = providers_.getProvider("ollama");
    if (!p || !p->baseUrl || p->baseUrl->empty()) {
      setConnectionError("modelManager.ollama.incomplete", "Ollama配置不完整，请先配置Ollama服务地址", "");
      notices.push_back(connectionErrorNotice());
      return std::nullopt;
    }
    clearConnectionError();
    return OllamaManageService(*p->baseUrl, p->apiKey);
  } catch (const std::exception& e) {
    setConnectionError("modelManager.ollama.createFailed", "创建Ollama管理服务失败: ", e.what());
    managerLog.error("getOllamaManageService error:", e);
    notices.push_back(connectionErrorNotice());
    return std::nullopt;
  }
}

void OllamaModelManager::checkOllamaConnection(std::function<void(bool, std::vector<Notice>)> done) {
  std::vector<Notice> notices;
  auto c = client(notices);
  if (!c) return done(false, std::move(notices));
  // notices is captured by value and the lambda is mutable, so the list gathered so far can be
  // moved into done. A failed request records the connection error but adds no notice.
  c->getModels(http_, [this, done, notices](std::optional<std::vector<std::string>> ids, std::string error) mutable {
    if (ids) {
      clearConnectionError();
      return done(true, std::move(notices));
    }
    setConnectionError("modelManager.ollama.connectFailed", "Ollama服务连接失败: ", error);
    managerLog.warn("checkConnection failed:", error);
    done(false, std::move(notices));
  });
}

void OllamaModelManager::refreshLocalModels(std::function<void(std::vector<Notice>)> done) {
  std::vector<Notice> notices;
  auto c = client(notices);
  if (!c) return done(std::move(notices));
  // refreshing_ stays set until the callback runs and is cleared on success and on failure alike.
  refreshing_ = true;
  managerLog.info("开始刷新本地模型列表");
  c->getModels(http_, [this, done, notices](std::optional<std::vector<std::string>> server, std::string error) mutable {
    try {
      // A failed fetch is thrown so that it shares the catch path that records the error and adds
      // the notice.
      if (!server) throw std::runtime_error(error);
      std::vector<std::string> current = providers_.getProviderSelectedModels("ollama");
      int added = 0, removed = 0;
      // The selected models are made to match the server's in both directions. For example, with
      // {a, b} selected and {b, c} on the server, c is added and a is removed, so one model is
      // added and one removed.
      for (const auto& m : *server)
        if (std::find(current.begin(), current.end(), m) == current.end()) {
          providers_.addModelToProvider("ollama", m);
          ++added;
        }
      for (const auto& m : current)
        if (std::find(server->begin(), server->end(), m) == server->end()) {
          providers_.removeModelFromProvider("ollama", m);
          ++removed;
        }
      managerLog.info("刷新完成: 新增" + std::to_string(added) + "个模型, 移除" + std::to_string(removed) + "个模型");
      // Notices are added only for non-zero counts, so a refresh with no changes adds no notice.
      if (added)
        notices.push_back({"success", "发现 " + std::to_string(added) + " 个新模型", "modelManager.ollama.foundModels", {{"count", added}}});
      if (removed)
        notices.push_back(
            {"info", "移除 " + std::to_string(removed) + " 个已删除的模型", "modelManager.ollama.removedModels", {{"count", removed}}});
      clearConnectionError();
    } catch (const std::exception& e) {
      setConnectionError("modelManager.ollama.refreshFailed", "刷新本地模型失败: ", e.what());
      managerLog.error("refreshLocalModels error:", e);
      notices.push_back(connectionErrorNotice());
    }
    refreshing_ = false;
    done(std::move(notices));
  });
}

}  // namespace zv::providers
