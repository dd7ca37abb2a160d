/*
 * Produces a chat title after an answer. summarize spawns titleStory on the loop and tracks it in
 * pending_ with its own cancellation signal, so cancel (per chat) and the destructor can end it.
 * The story checks the setting and the chat, picks a model through summaryConfigFor and sends one
 * structured generate request built from the transcript. It then validates and cleans the title
 * and writes it unless the chat gained a title meanwhile. noteFirstQuestion, called from the run
 * coordinator's prepare, records the chat's first question text.
 */
#include "engine/title_summariser.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chat_run.hpp"
#include "engine/title_text.hpp"
#include "providers/provider_registry.hpp"
#include "storage/data_access.hpp"
#include "storage/repository.hpp"
#include "storage/text.hpp"
#include "util/await_cancellable.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace zv::engine {

namespace asio = boost::asio;

namespace {

const log::Logger& summaryLog() {
  static const log::Logger logger("summary");
  return logger;
}

// A setting that may be unset (null or absent), as opposed to set to "".
std::optional<std::string> settingText(const Json& settings, const char* field) {
  // A value that is present but not a string also counts as unset.
  auto it = settings.find(field);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A result record's error, or `fallback` when it has none.
std::string errorOr(const Json& result, const char* fallback) {
  std::string text = fieldText(result, "error");
  return text.empty() ? std::string(fallback) : text;
}

// A skip is reported as a success carrying skipped and a reason, so callers that only log failures
// stay quiet about it.
Json skipped(const std::string& reason) {
  summaryLog().debug("跳过总结:", reason);
  return success({{"skipped", true}, {"reason", reason}});
}

}  // namespace

// A non-object yields nullopt. provider and model become empty text when absent, and apiKey and
// baseURL are set only from string values.
std::optional<SummaryConfig> SummaryConfig::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SummaryConfig c;
  c.provider = fieldText(v, "provider");
  c.model = fieldText(v, "model");
  if (v.contains("apiKey") && v["apiKey"].is_string()) c.apiKey = v["apiKey"].get<std::string>();
  if (v.contains("baseURL") && v["baseURL"].is_string()) c.baseURL = v["baseURL"].get<std::string>();
  return c;
}

// Base choice: a separate summary model (flag on and both fields non-blank after trimming), else
// the run's config, else the current settings with defaults. given then overrides. Example: chosen
// "openai" and given provider "x" with no key gives provider "x" with key and address reset, later
// filled from x's provider record. Missing key or address is filled last from the record, and an
// empty lookup yields no record.
SummaryConfig summaryConfigFor(const std::optional<SummaryConfig>& given, const providers::ModelClientConfig* run,
                               const Json& settings, const ProviderLookup& lookup) {
  auto setting = [&](const char* k) { return storage::trimText(fieldText(settings, k)); };
  auto record = [&](const std::string& provider) { return lookup ? lookup(provider) : std::nullopt; };
  SummaryConfig chosen;
  const bool separate = settings.value("enableSeparateSummaryModel", false) && !setting("summaryProvider").empty() &&
                        !setting("summaryModel").empty();
  if (separate) {
    chosen.provider = setting("summaryProvider");
    chosen.model = setting("summaryModel");
    chosen.apiKey = settingText(settings, "summaryApiKey");
    chosen.baseURL = settingText(settings, "summaryBaseURL");
  } else if (run) {
    chosen.provider = run->provider;
    chosen.model = run->model;
    chosen.apiKey = run->apiKey;
    chosen.baseURL = run->baseURL;
  } else {
    chosen.provider = setting("currentProvider");
    chosen.model = setting("currentModel");
    // The defaults apply only in this branch; the other two branches keep their values as given.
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
    // A given model replaces the chosen one even when the provider is unchanged.
    if (!given->model.empty()) chosen.model = given->model;
    if (given->apiKey) chosen.apiKey = given->apiKey;
    if (given->baseURL) chosen.baseURL = given->baseURL;
  }
  auto provider = record(chosen.provider);
  if (!chosen.apiKey && provider) chosen.apiKey = provider->apiKey;
  // The address comes from the provider record through getEffectiveBaseUrl, not from a raw field.
  if (!chosen.baseURL && provider) chosen.baseURL = providers::getEffectiveBaseUrl(&*provider);
  return chosen;
}

void noteFirstQuestion(storage::ChatRepository& chats, const std::string& chatId, const Json& chat,
                       const std::vector<Json>& shown) {
  // Skipped when the chat already has a title. Otherwise the first user message in shown order is
  // used, and an empty or unchanged text avoids the write.
  if (!storage::isBlank(fieldText(chat, "short"))) return;
  auto first = std::find_if(shown.begin(), shown.end(), [](const Json& m) { return fieldText(m, "role") == "user"; });
  if (first == shown.end()) return;
  std::string text = storage::firstQuestionText(first->value("content", Json()));
  if (text.empty() || text == fieldText(chat, "firstQuestion")) return;
  auto r = chats.updateChat(chatId, Json{{"firstQuestion", text}});
  // A failed update is only logged; sending continues.
  if (!r) log::Logger().error("[useChat] 更新聊天异常:", r.message());
}

// One title request in flight. The signal outlives the coroutine bound to it: the
// coroutine's completion handler holds this too.
struct TitleSummariser::Pending {
  // The chat that cancel matches against.
  std::string chatId;
  asio::cancellation_signal signal;
  bool dropped = false;  // the summariser is gone: answer nothing, touch nothing
};

TitleSummariser::TitleSummariser(TitleDeps deps) : deps_(std::move(deps)) {}

// dropped is set before the emit, so the completion handler returns without touching pending_ or
// calling done on a summariser that is gone.
TitleSummariser::~TitleSummariser() {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : waiting) {
    p->dropped = true;
    p->signal.emit(asio::cancellation_type::terminal);
  }
}

// Collected first, so the signals fire over a fixed list and not over pending_ itself.
void TitleSummariser::cancel(const std::string& chatId) {
  std::vector<std::shared_ptr<Pending>> targets;
  for (auto& [id, p] : pending_)
    if (p->chatId == chatId) targets.push_back(p);
  for (auto& p : targets) p->signal.emit(asio::cancellation_type::terminal);
}

namespace {

constexpr const char* kTitleFailed = "生成标题失败";

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// The whole title flow. Holds only copies: what it reads after its one wait (the data
// access layer) outlives every summariser.
asio::awaitable<Json> titleStory(TitleDeps deps, std::string chatId, std::optional<SummaryConfig> given,
                                 std::optional<providers::ModelClientConfig> run) {
  // Cancellation does not throw; the story checks the state itself before starting and after its
  // wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Waits are written as named steps: GCC 12 mishandles temporaries that need
  // destruction inside a co_await expression.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return Failure(kTitleFailed);
  summaryLog().info("开始会话总结:", chatId);
  Json settings = deps.settings();
  // With summaries switched off the request is skipped, not failed.
  if (!settings.value("enableAiSummary", false)) co_return skipped("会话自动总结功能未开启");
  Json chatResult = deps.chatData.getChat(chatId);
  if (!succeeded(chatResult)) {
    std::string e = errorOr(chatResult, "获取会话信息失败");
    // An error that begins with the given prefix is reported with a fixed reason; any other error
    // passes through as the reason.
    co_return skipped(e.rfind("聊天不存在", 0) == 0 ? "会话不存在" : e);
  }
  const Json& chat = chatResult["chat"];
  if (!storage::isBlank(fieldText(chat, "short"))) co_return skipped("会话已有标题");
  // A missing messageCount counts as 0, which is below the two messages required.
  if (chat.value("messageCount", 0) < 2) co_return skipped("消息数量不足，需要至少2条消息");

  SummaryConfig config;
  try {
    config = summaryConfigFor(given, run ? &*run : nullptr, settings, deps.providers);
  } catch (const std::exception& e) {
    summaryLog().error("获取模型配置失败:", e);
    co_return Failure(*e.what() ? e.what() : "获取模型配置失败");
  }
  Json msgs = deps.messageData.getChatMessages(chatId);
  // A failed read, a non-array or an empty list all fail with the read's error, or the fallback
  // text.
  if (!succeeded(msgs) || !msgs["messages"].is_array() || msgs["messages"].empty())
    co_return Failure(errorOr(msgs, "没有找到消息"));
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

  // Cancelled, the call ends at once and answers nothing: the wait answers for it.
  using Answer = std::function<void(providers::GenerateOutcome)>;
  // The shared holder lets cancelAsk reach the ModelCall that ask creates. ask's references to
  // deps, model and request point into the coroutine frame, which lives across the wait.
  auto call = std::make_shared<std::shared_ptr<providers::ModelCall>>();
  std::function<void(Answer)> ask = [&deps, &model, &request, call](Answer complete) {
    *call = deps.generate(model, std::move(request), std::move(complete));
  };
  // If ask has not yet created a call, only the empty completion happens.
  std::function<void(Answer)> cancelAsk = [call](Answer complete) {
    if (*call) (*call)->cancel();
    complete(providers::GenerateOutcome{});
  };
  auto asked = awaitCancellable<providers::GenerateOutcome>(std::move(ask), std::move(cancelAsk));
  providers::GenerateOutcome out = co_await std::move(asked);
  // Checked even when an outcome arrived, so a cancelled story writes nothing.
  if (cancelled(state)) {
    summaryLog().info("会话总结已取消:", chatId);
    co_return Failure(kTitleFailed);
  }
  if (!out.result) {
    std::string e = out.error ? errorTextOf(*out.error) : kTitleFailed;
    summaryLog().error("生成标题失败:", e);
    co_return Failure(e);
  }
  // A result without an object is checked as null JSON, and the check reports the error.
  auto check = checkTitleObject(out.result->object ? *out.result->object : Json());
  if (!check.title) {
    summaryLog().error("生成标题失败:", check.error);
    co_return Failure(check.error);
  }
  std::string title = cleanTitle(*check.title);
  if (title.empty()) co_return Failure("生成的标题为空");
  // Read again: a title the user typed meanwhile wins.
  Json again = deps.chatData.getChat(chatId);
  if (succeeded(again) && !storage::isBlank(fieldText(again["chat"], "short"))) co_return skipped("会话已有标题");
  Json updated = deps.chatData.updateChat(chatId, Json{{"short", title}});
  if (!succeeded(updated)) co_return Failure(errorOr(updated, "更新会话标题失败"));
  // The title is model output: its size goes to the log, not its text.
  summaryLog().info("会话总结完成:", std::to_string(title.size()) + " bytes");
  co_return success({{"title", title}});
}

}  // namespace

void TitleSummariser::summarize(const std::string& chatId, std::optional<SummaryConfig> given,
                                std::optional<providers::ModelClientConfig> run, std::function<void(Json)> done) {
  // Each request gets its own id, so several requests for one chat can be pending at once.
  const std::uint64_t id = ++nextId_;
  auto entry = std::make_shared<Pending>();
  entry->chatId = chatId;
  pending_[id] = entry;
  // The story receives a copy of deps_, not a reference to the summariser.
  asio::co_spawn(deps_.loop.context(), titleStory(deps_, chatId, std::move(given), std::move(run)),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(),
                     [this, id, entry, done = std::move(done)](std::exception_ptr e, Json result) {
                       if (entry->dropped) return;
                       // Erased before done runs, so done may call summarize again without meeting
                       // its own entry.
                       pending_.erase(id);
                       // A thrown exception becomes a failure; otherwise the story's own result is
                       // passed on.
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           summaryLog().error("生成标题失败:", ex);
                           result = Failure(*ex.what() ? ex.what() : kTitleFailed);
                         }
                       }
                       done(std::move(result));
                     }));
}
void TitleSummariser::requestAfterAnswer(const std::string& chatId, std::optional<SummaryConfig> given,
                                         providers::ModelClientConfig run) {
  // Fire and forget: only failures are logged, and skips count as success.
  summarize(chatId, std::move(given), std::move(run), [](Json result) {
    if (!succeeded(result)) summaryLog().error("异步会话总结失败:", fieldText(result, "error"));
  });
}

}  // namespace zv::engine
