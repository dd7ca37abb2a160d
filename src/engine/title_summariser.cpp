#include "engine/title_summariser.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chat_run.hpp"
#include "engine/title_text.hpp"
#include "providers/provider_registry.hpp"
#include "storage/data_access.hpp"
#include "storage/text.hpp"
#include "util/await_callback.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/loop.hpp"

namespace zv::engine {

namespace asio = boost::asio;

namespace {

const log::Logger& summaryLog() {
  static const log::Logger logger("summary");
  return logger;
}

std::string str(const Json& record, const char* field) {
  if (!record.is_object()) return {};
  auto it = record.find(field);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optionalText(const Json& settings, const char* field) {
  auto it = settings.find(field);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string textOr(const Json& result, const char* field, const std::string& fallback) {
  std::string text = str(result, field);
  return text.empty() ? fallback : text;
}

Json skipped(const std::string& reason) {
  summaryLog().debug("跳过总结:", reason);
  return success({{"skipped", true}, {"reason", reason}});
}

}  // namespace

std::optional<SummaryConfig> SummaryConfig::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SummaryConfig c;
  c.provider = str(v, "provider");
  c.model = str(v, "model");
  if (v.contains("apiKey") && v["apiKey"].is_string()) c.apiKey = v["apiKey"].get<std::string>();
  if (v.contains("baseURL") && v["baseURL"].is_string()) c.baseURL = v["baseURL"].get<std::string>();
  return c;
}

SummaryConfig summaryConfigFor(const std::optional<SummaryConfig>& given, const providers::ModelClientConfig* run,
                               const Json& settings, const ProviderLookup& lookup) {
  auto setting = [&](const char* k) { return storage::trimText(str(settings, k)); };
  auto record = [&](const std::string& provider) { return lookup ? lookup(provider) : std::nullopt; };
  SummaryConfig chosen;
  const bool separate = settings.value("enableSeparateSummaryModel", false) && !setting("summaryProvider").empty() &&
                        !setting("summaryModel").empty();
  if (separate) {
    chosen.provider = setting("summaryProvider");
    chosen.model = setting("summaryModel");
    chosen.apiKey = optionalText(settings, "summaryApiKey");
    chosen.baseURL = optionalText(settings, "summaryBaseURL");
  } else if (run) {
    chosen.provider = run->provider;
    chosen.model = run->model;
    chosen.apiKey = run->apiKey;
    chosen.baseURL = run->baseURL;
  } else {
    chosen.provider = setting("currentProvider");
    chosen.model = setting("currentModel");
    if (chosen.provider.empty()) chosen.provider = kDefaultProvider;
    if (chosen.model.empty()) chosen.model = kDefaultModel;
  }
  if (given) {
    // Another provider than the chosen one brings neither its key nor its address.
    if (!given->provider.empty() && given->provider != chosen.provider) {
      chosen.provider = given->provider;
      chosen.apiKey.reset();
      chosen.baseURL.reset();
    }
    if (!given->model.empty()) chosen.model = given->model;
    if (given->apiKey) chosen.apiKey = given->apiKey;
    if (given->baseURL) chosen.baseURL = given->baseURL;
  }
  auto provider = record(chosen.provider);
  if (!chosen.apiKey && provider) chosen.apiKey = provider->apiKey;
  if (!chosen.baseURL && provider) chosen.baseURL = providers::getEffectiveBaseUrl(&*provider);
  return chosen;
}

TitleSummariser::TitleSummariser(TitleDeps deps) : deps_(std::move(deps)) {}

TitleSummariser::~TitleSummariser() { *alive_ = false; }

namespace {

// The whole title flow. Holds only copies and the alive flag: it may outlive nothing it
// reads after its one wait.
asio::awaitable<Json> titleStory(TitleDeps deps, std::weak_ptr<bool> alive, std::string chatId,
                                 std::optional<SummaryConfig> given, std::optional<providers::ModelClientConfig> run) {
  summaryLog().info("开始会话总结:", chatId);
  Json settings = deps.settings();
  if (!settings.value("enableAiSummary", false)) co_return skipped("会话自动总结功能未开启");
  Json chatResult = deps.chatData.getChat(chatId);
  if (!succeeded(chatResult)) {
    std::string e = textOr(chatResult, "error", "获取会话信息失败");
    co_return skipped(e.rfind("聊天不存在", 0) == 0 ? "会话不存在" : e);
  }
  const Json& chat = chatResult["chat"];
  if (!storage::isBlank(str(chat, "short"))) co_return skipped("会话已有标题");
  if (chat.value("messageCount", 0) < 2) co_return skipped("消息数量不足，需要至少2条消息");

  SummaryConfig config;
  try {
    config = summaryConfigFor(given, run ? &*run : nullptr, settings, deps.providers);
  } catch (const std::exception& e) {
    summaryLog().error("获取模型配置失败:", e);
    co_return Failure(*e.what() ? e.what() : "获取模型配置失败");
  }
  Json msgs = deps.messageData.getChatMessages(chatId);
  if (!succeeded(msgs) || !msgs["messages"].is_array() || msgs["messages"].empty())
    co_return Failure(textOr(msgs, "error", "没有找到消息"));
  std::vector<Json> list(msgs["messages"].begin(), msgs["messages"].end());
  providers::ModelRequest request;
  request.system = std::string(kTitleSystemPrompt);
  request.messages.push_back({"user", {providers::ModelPart::makeText(titleTranscript(list))}});
  request.temperature = kTitleTemperature;
  request.schema = titleSchema();
  request.providerOptions = titleProviderOptions(config.provider, config.model);
  providers::ModelClientConfig model;
  model.provider = config.provider;
  model.model = config.model;
  model.apiKey = config.apiKey;
  model.baseURL = config.baseURL;

  providers::GenerateOutcome out = co_await awaitCallback<providers::GenerateOutcome>(
      [&deps, &model, &request](std::function<void(providers::GenerateOutcome)> complete) {
        deps.generate(model, std::move(request), std::move(complete));
      });
  if (!alive.lock()) co_return Failure("生成标题失败");
  if (!out.result) {
    std::string e = out.error ? errorTextOf(*out.error) : "生成标题失败";
    summaryLog().error("生成标题失败:", e);
    co_return Failure(e);
  }
  auto check = checkTitleObject(out.result->object ? *out.result->object : Json());
  if (!check.title) {
    summaryLog().error("生成标题失败:", check.error);
    co_return Failure(check.error);
  }
  std::string title = cleanTitle(*check.title);
  if (title.empty()) co_return Failure("生成的标题为空");
  // Read again: a title the user typed meanwhile wins.
  Json again = deps.chatData.getChat(chatId);
  if (succeeded(again) && !storage::isBlank(str(again["chat"], "short"))) co_return skipped("会话已有标题");
  Json updated = deps.chatData.updateChat(chatId, Json{{"short", title}});
  if (!succeeded(updated)) co_return Failure(textOr(updated, "error", "更新会话标题失败"));
  // The title is model output: its size goes to the log, not its text.
  summaryLog().info("会话总结完成:", std::to_string(title.size()) + " bytes");
  co_return success({{"title", title}});
}

}  // namespace

void TitleSummariser::summarize(const std::string& chatId, std::optional<SummaryConfig> given,
                                std::optional<providers::ModelClientConfig> run, std::function<void(Json)> done) {
  std::weak_ptr<bool> alive = alive_;
  asio::co_spawn(deps_.loop.context(), titleStory(deps_, alive, chatId, std::move(given), std::move(run)),
                 [alive, done = std::move(done)](std::exception_ptr e, Json result) {
                   if (!alive.lock()) return;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       summaryLog().error("生成标题失败:", ex);
                       result = Failure(*ex.what() ? ex.what() : "生成标题失败");
                     }
                   }
                   done(std::move(result));
                 });
}

void TitleSummariser::requestAfterAnswer(const std::string& chatId, std::optional<SummaryConfig> given,
                                         providers::ModelClientConfig run) {
  summarize(chatId, std::move(given), std::move(run), [](Json result) {
    if (!succeeded(result)) summaryLog().error("异步会话总结失败:", textOr(result, "error", ""));
  });
}

}  // namespace zv::engine
