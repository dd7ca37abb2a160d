#pragma once
// The runs of the conversation engine: sending a question, asking again from a turn
// (regenerate), Stop, and the chats' busy marks while a run is active.
//
// Each send is one flow, a coroutine on the app loop that reads top to bottom: write the
// question and an empty answer, gather the tools, start the run (the caller is answered
// then), await its end, ask for a title. A flow is cancelled through its cancellation
// slot wherever it waits: by Stop, by the chat's deletion and by the coordinator's end
// (the program closing). Cancelled while the tools are gathered, the answer ends as a
// Stop would end it; cancelled during the run, the run stops and keeps what arrived.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/request_assembly.hpp"
#include "engine/title_summariser.hpp"
#include "util/json.hpp"

namespace zv::engine {

struct EngineDeps;
struct FlowStory;
using ResultCallback = std::function<void(Json)>;

class RunCoordinator {
 public:
  RunCoordinator(const EngineDeps& deps, TitleSummariser& titles);
  // Cancels every flow: runs stop, nothing answers any more.
  ~RunCoordinator();
  RunCoordinator(const RunCoordinator&) = delete;
  RunCoordinator& operator=(const RunCoordinator&) = delete;

  // { success, userMessage, assistantMessage } once the run has started, or a failure
  // record; later on the app thread, exactly once.
  void send(const std::string& chatId, Json prompt, std::optional<ProviderOverride> override,
            std::optional<SummaryConfig> summary, ResultCallback done);
  // Asks again from the message's question (the message itself when it is one). What the
  // turn showed from there on stays as an earlier version of the turn; `content`, when
  // given, is the edited question of the new version. Answers as `send`.
  void regenerate(const std::string& chatId, const std::string& messageId, std::optional<ProviderOverride> override,
                  std::optional<SummaryConfig> summary, std::optional<Json> content, ResultCallback done);
  // Cancels every flow of the chat: { success, stopped: number of flows }.
  Json stop(const std::string& chatId);
  // At start-up, before any run: answers a killed process left in an active status end
  // as a Stop would have ended them (kept text "completed", nothing yet "error").
  // Yields how many messages were settled.
  std::size_t settleInterruptedAnswers();

  bool isBusy(const std::string& chatId) const;
  // Flows from their send until their run has ended.
  std::size_t activeRuns() const { return flows_.size(); }
  std::size_t runCount(const std::string& chatId) const;

 private:
  struct Flow;
  friend struct FlowStory;  // the flow's coroutine, beside the flows
  void begin(std::shared_ptr<Flow> flow);
  void holdBusy(const std::string& chatId);
  void releaseBusy(const std::string& chatId);
  // The flow is over: the chat is free again, the caller answered (`result` unless
  // answered already) and the flow forgotten.
  void end(const std::shared_ptr<Flow>& flow, const Json& result = {});

  const EngineDeps& deps_;
  TitleSummariser& titles_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Flow>> flows_;
  std::map<std::string, int> busyHolds_;
  // The last timestamp given to a new message per chat: a send never sorts before the
  // messages of an earlier send, even within one millisecond.
  std::map<std::string, std::int64_t> lastStamp_;
};

}  // namespace zv::engine
