#pragma once
// Chat titles from a model: after an answer, or when a window asks. One rule picks the
// title model (summaryConfigFor); the flow reads top to bottom as a coroutine on the app
// loop and waits on the network only for the model's answer, which the chat's deletion
// and the summariser's end cancel.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/request_assembly.hpp"
#include "providers/model_client.hpp"
#include "util/json.hpp"

namespace zv {
class Loop;
}
namespace zv::storage {
class ChatDataAccess;
class ChatRepository;
class MessageDataAccess;
}  // namespace zv::storage

namespace zv::engine {

// Where a title request goes.
struct SummaryConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> apiKey;
  std::optional<std::string> baseURL;
  static std::optional<SummaryConfig> fromJson(const Json& value);
};

// The title model. Fields `given` sets win. Otherwise: the dedicated summary model when
// `enableSeparateSummaryModel` is on and both `summaryProvider` and `summaryModel` are set
// (key `summaryApiKey`, address `summaryBaseURL` unless null, else the provider's); else
// the answer's own model when there is one (`run`); else `currentProvider`/`currentModel`
// ("openai"/"gpt-4o-mini" when empty). A key or address not set comes from the provider.
SummaryConfig summaryConfigFor(const std::optional<SummaryConfig>& given, const providers::ModelClientConfig* run,
                               const Json& settings, const ProviderLookup& lookup);

// One-shot request (title summaries): answers the outcome once, unless the returned
// call is cancelled first.
using GenerateFactory = std::function<std::shared_ptr<providers::ModelCall>(
    const providers::ModelClientConfig&, providers::ModelRequest, std::function<void(providers::GenerateOutcome)>)>;

// While a chat has no title, keeps the start of its first question (`firstQuestion`)
// for the list to show; `shown` is the chat's messages in order.
void noteFirstQuestion(storage::ChatRepository& chats, const std::string& chatId, const Json& chat,
                       const std::vector<Json>& shown);

struct TitleDeps {
  Loop& loop;
  storage::ChatDataAccess& chatData;
  storage::MessageDataAccess& messageData;
  std::function<Json()> settings;
  ProviderLookup providers;
  GenerateFactory generate;
};

class TitleSummariser {
 public:
  explicit TitleSummariser(TitleDeps deps);
  // Cancels every title request still waiting; none of them answers.
  ~TitleSummariser();
  TitleSummariser(const TitleSummariser&) = delete;
  TitleSummariser& operator=(const TitleSummariser&) = delete;

  // { success, title } or { success, skipped, reason } or { success: false, error }, on a
  // later loop turn. `run`: the model of the answer the title follows, if any.
  void summarize(const std::string& chatId, std::optional<SummaryConfig> given,
                 std::optional<providers::ModelClientConfig> run, std::function<void(Json)> done);
  // In the background; failures are logged.
  void requestAfterAnswer(const std::string& chatId, std::optional<SummaryConfig> given,
                          providers::ModelClientConfig run);
  // Cancels the chat's title requests (it is being deleted): their model calls end and
  // they answer a failure without writing.
  void cancel(const std::string& chatId);
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending;
  TitleDeps deps_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace zv::engine
