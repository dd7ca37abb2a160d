/*
 * Runs each send or regenerate as a flow: a coroutine spawned on the app loop and owned by the
 * coordinator's flows_ map. begin lists the flow, marks its chat busy and spawns FlowStory::story
 * with the flow's cancellation slot bound. The story writes the question and a waiting answer,
 * builds history and system text, and gathers tools. It then starts a ChatRun, answers the caller
 * once the run starts, and waits for the run's end before asking for a title. end releases the
 * busy hold, forgets the flow and answers only if no answer was given yet. stop and the destructor
 * emit terminal cancellation on flow signals.
 */
#include "engine/run_coordinator.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chat_run.hpp"
#include "engine/engine_deps.hpp"
#include "engine/memory_state.hpp"
#include "engine/message_actions.hpp"
#include "engine/message_model.hpp"
#include "storage/message_versions.hpp"
#include "storage/object_store.hpp"
#include "storage/records.hpp"
#include "storage/repository.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"
#include "tools/tool_registry.hpp"
#include "util/await_cancellable.hpp"
#include "util/busy_marks.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace zv::engine {

namespace asio = boost::asio;

namespace {

// A function-level static, so the logger is built once, on first use, and shared by every log line
// of this file.
const log::Logger& sendLog() {
  static const log::Logger logger("send");
  return logger;
}

// True once any cancellation type has been recorded. Because the story turns off throwing on
// cancellation, it calls this after each wait and ends the flow itself.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// One send or regenerate from its call until its run has ended.
struct RunCoordinator::Flow {
  // The coroutine's completion handler shares the signal: the slot it is bound to must
  // outlive it.
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  // The key in flows_, taken from nextId_ in begin; it stays 0 until the flow is begun.
  std::uint64_t id = 0;
  std::string chatId;
  Json prompt;
  std::optional<ProviderOverride> override;
  std::optional<SummaryConfig> summary;
  // A regenerate: the shown messages from this one on become an earlier version of its turn.
  std::string replaceFrom;
  ResultCallback answer;  // the caller's; emptied once answered

  // Filled by prepare: the stored chat record, the resolved run configuration and the two written
  // messages that started() reports.
  Json chat;
  RunConfig config;
  Json userMessage;
  Json assistantMessage;
  // The flow holds the run strongly, so the run lives exactly as long as the flow is listed; the
  // story keeps only a weak pointer to it across the run's wait.
  std::shared_ptr<ChatRun> run;

  // Answers at most once, because the callback is moved out and cleared before it is called.
  // Example: the story replies with started() when the run begins; the later end(flow) passes a
  // null result, and any failure passed to end afterwards finds answer empty and is dropped.
  void reply(Json result) {
    if (!answer) return;
    ResultCallback once = std::move(answer);
    answer = nullptr;
    once(std::move(result));
  }
  Json started() const {
    return success({{"userMessage", storage::normaliseMessage(userMessage)},
                    {"assistantMessage", storage::normaliseMessage(assistantMessage)}});
  }
};

// The flow as one story. It holds the flow only weakly across its waits: the
// coordinator owns every flow, and a flow it has dropped (its end) leaves nothing to do.
struct FlowStory {
  using Flow = RunCoordinator::Flow;
  using ToolsAnswer = std::function<void(std::optional<tools::ToolSet>)>;
  using ToolsDone = std::function<void(ToolsAnswer)>;
  using RunDone = std::function<void(std::function<void(RunOutcome)>)>;

  // Each weak.lock() is scoped to a stretch with no waits in it. A flow dropped by end or by the
  // destructor during a wait therefore makes the story return without touching it.
  static asio::awaitable<void> story(RunCoordinator* self, std::weak_ptr<Flow> weak) {
    // A cancelled wait then returns normally instead of throwing, so the story reads the
    // cancellation state after each wait.
    co_await asio::this_coro::throw_if_cancelled(false);
    const EngineDeps& deps = self->deps_;
    RunSetup setup;
    std::string chatId;
    // Waits are written as named steps: GCC 12 mishandles temporaries that need
    // destruction inside a co_await expression.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    {
      auto flow = weak.lock();
      if (!flow) co_return;
      chatId = flow->chatId;
      // Cancelled before anything was written: no messages exist yet, so the flow simply ends with
      // the stopped failure.
      if (cancelled(state)) {
        self->end(flow, Failure(kStoppedText));
        co_return;
      }
      // A prepare failure ends the flow: the busy hold is released, the flow leaves the list and
      // the caller receives the failure.
      if (auto failed = prepare(*self, *flow, setup)) {
        self->end(flow, *failed);
        co_return;
      }
    }

    std::optional<tools::ToolSet> toolSet;
    // If cancellation arrived during prepare, tool gathering is skipped; the check after the next
    // lock then routes the flow to endStopped.
    if (!cancelled(state)) {
      ToolsDone gather = [self, chatId](ToolsAnswer complete) { selectTools(self->deps_, chatId, std::move(complete)); };
      // Nothing to end early but the wait itself: a Stop answers for the tool set.
      ToolsDone answerNone = [](ToolsAnswer complete) { complete(std::nullopt); };
      // gather runs selectTools on the chat; answerNone is the completion handed to the wait when
      // it is cancelled, and it yields an empty set.
      auto gathered = awaitCancellable<std::optional<tools::ToolSet>>(std::move(gather), std::move(answerNone));
      toolSet = co_await std::move(gathered);
    }
    // The destructor may have dropped the flow while the tools were gathered; in that case there
    // is nothing left to end.
    auto flow = weak.lock();
    if (!flow) co_return;
    // Cancelled while the tools were gathered: both messages already exist, so the waiting answer
    // must be closed as stopped rather than left active.
    if (cancelled(state)) {
      endStopped(*self, flow);
      co_return;
    }

    setup.tools = std::move(toolSet);
    // A title follows the answer when summaries are on (or the window asked for one).
    const bool titled = flow->summary || deps.settings().value("enableAiSummary", false);
    // The setup is moved into the run and is not used by the story after this point.
    flow->run = std::make_shared<ChatRun>(deps.loop, deps.messages, deps.streams(flow->config.config), std::move(setup));
    std::weak_ptr<ChatRun> chatRun = flow->run;
    // The caller is answered here, before the run starts; how the run itself ends reaches the
    // story only through RunOutcome.
    flow->reply(flow->started());
    flow.reset();  // the run holds this wait's handler: holding the flow here would be a cycle

    // onEnd is installed before start so that an end fired from inside start still completes this
    // wait. If the run is already gone, nothing starts.
    RunDone start = [chatRun](std::function<void(RunOutcome)> complete) {
      if (auto r = chatRun.lock()) {
        r->onEnd = std::move(complete);
        r->start();
      }
    };
    // Stop, deletion, exit: the run ends soon, keeping what arrived, and answers then.
    RunDone stopRun = [chatRun](std::function<void(RunOutcome)>) {
      if (auto r = chatRun.lock()) r->stop();
    };
    auto ended = awaitCancellable<RunOutcome>(std::move(start), std::move(stopRun));
    RunOutcome outcome = co_await std::move(ended);
    flow = weak.lock();
    if (!flow) co_return;
    // A title is requested only for a successful run that produced content, and only when the
    // request asked for a summary or the setting is on.
    if (outcome.success && outcome.producedContent && titled)
      self->titles_.requestAfterAnswer(flow->chatId, flow->summary, flow->config.config);
    // The result is null because the caller was answered when the run started; only the busy hold
    // and the list change.
    self->end(flow);
  }

  // The question and an empty answer are written; the run's setup but its tools is
  // made. A failure when the chat or its model cannot be used or a write fails.
  static std::optional<Failure> prepare(RunCoordinator& self, Flow& flow, RunSetup& setup) {
    // Steps run in order, and each one returns its failure before any later write: chat lookup,
    // config resolution, question write (or tail replacement), assistant placeholder, then history
    // and system text.
    const EngineDeps& deps = self.deps_;
    auto found = deps.chats.getChatById(flow.chatId);
    if (!found) {
      sendLog().error("获取会话配置失败:", found.message());
      return Failure(found.message().empty() ? "获取会话配置失败" : found.message());
    }
    // A successful lookup that holds no record means the chat does not exist.
    if (!found.value()) return Failure("会话不存在");
    flow.chat = *found.value();
    try {
      flow.config = resolveRunConfig(flow.chat, deps.settings(), deps.providers, flow.override ? &*flow.override : nullptr);
    } catch (const std::exception& e) {
      sendLog().error("获取会话配置失败:", e);
      return Failure(e.what());
    }
    // Worked example: with nowMs 1000 and lastStamp 1000, the question gets 1001, the answer 1002
    // and lastStamp becomes 1002. A second send within the same millisecond then gets max(1000,
    // 1003) = 1003.
    std::int64_t& lastStamp = self.lastStamp_[flow.chatId];
    const std::int64_t userTime = std::max(storage::nowMs(), lastStamp + 1);
    lastStamp = userTime + 1;  // the answer's, below
    Json user{{"id", storage::newUuid()},
              {"content", flow.prompt},
              {"role", "user"},
              {"status", "completed"},
              {"timestamp", userTime}};
    // A regenerate: the earlier version leaves the list and the new question arrives in one step.
    auto written = flow.replaceFrom.empty()
                       ? deps.messages.createMessageFromObject(flow.chatId, user)
                       : storage::capture<Json>([&] {
                           // replaceTail receives the question in its stored form, built by the
                           // repository, instead of the plain record.
                           return deps.versions.replaceTail(flow.chatId, flow.replaceFrom,
                                                            storage::MessageRepository::buildStoredMessage(flow.chatId, user));
                         });
    if (!written) {
      log::Logger("MessageDatabase").error("创建用户消息失败:", written.message());
      return Failure(written.message().empty() ? "创建用户消息失败" : written.message());
    }
    // A plain send keeps the local record it wrote. A regenerate keeps what replaceTail returned,
    // so started() reports the stored version.
    flow.userMessage = flow.replaceFrom.empty() ? user : written.value();
    // Strictly after the user message, so that equal milliseconds cannot reorder them.
    Json assistant{{"id", storage::newUuid()},
                   {"content", ""},
                   {"role", "assistant"},
                   {"model", flow.config.config.model},
                   {"provider", flow.config.config.provider},
                   {"status", "waiting"},
                   {"timestamp", userTime + 1}};
    // The placeholder carries the resolved model and provider with status "waiting"; its id is
    // left out of the history below.
    auto answer = deps.messages.createMessageFromObject(flow.chatId, assistant);
    if (!answer) {
      log::Logger("MessageDatabase").error("创建助手消息失败:", answer.message());
      return Failure(answer.message().empty() ? "创建助手消息失败" : answer.message());
    }
    flow.assistantMessage = assistant;

    // Read after both writes, so the list includes the new question and the waiting answer.
    auto shown = deps.messages.getChatMessages(flow.chatId);
    if (!shown) {
      sendLog().error("发送消息失败:", shown.message());
      return Failure(shown.message().empty() ? "发送消息失败" : shown.message());
    }
    noteFirstQuestion(deps.chats, flow.chatId, flow.chat, shown.value());
    const std::string assistantId = fieldText(flow.assistantMessage, "id");
    try {
      std::vector<Json> stored;
      // Only the placeholder is excluded. historyMsgCount, when absent, falls back to 0, which
      // keeps all messages.
      for (auto& m : shown.value())
        if (fieldText(m, "id") != assistantId) stored.push_back(std::move(m));
      setup.history = buildModelHistory(limitHistory(stored, fieldNumber(flow.chat, "historyMsgCount").value_or(0)),
                                        deps.images);
      std::optional<std::string> memory = deps.memory ? deps.memory->memoryForPrompt() : std::nullopt;
      std::optional<std::string> kb;
      if (std::string path = fieldText(flow.chat, "knowledgeBasePath"); !path.empty()) kb = path;
      // Keyword matching uses only the text of the prompt; a chat without memoryTable passes a
      // null table.
      setup.system = composeSystemText(flow.config.systemPrompt, memory, kb,
                                       flow.chat.contains("memoryTable") ? flow.chat["memoryTable"] : Json(),
                                       contentTextOnly(flow.prompt));
    } catch (const std::exception& e) {
      sendLog().error("发送消息失败:", e);
      return Failure(e.what());
    }
    setup.chatId = flow.chatId;
    setup.assistantMessageId = assistantId;
    setup.config = flow.config.config;
    setup.context.chatId = flow.chatId;
    // The run's timestamps start from the placeholder's own timestamp.
    setup.baseTimestamp = userTime + 1;
    return std::nullopt;
  }

  // The enabled tools of the registry and the chat's MCP tools, as one set.
  static void selectTools(const EngineDeps& deps, const std::string& chatId,
                          std::function<void(std::optional<tools::ToolSet>)> done) {
    // A registry failure is logged and gathering continues with an empty list of enabled ids.
    std::vector<std::string> ids;
    try {
      if (deps.toolRegistry) ids = deps.toolRegistry->getEnabledToolIds();
    } catch (const std::exception& e) {
      sendLog().error("加载工具配置失败:", e);
      ids.clear();
    }
    // builtIns is captured by reference in the MCP callback below, so the fallback is a
    // function-level static rather than a local that would die when this function returns.
    static const tools::BuiltInTools none;
    const tools::BuiltInTools& builtIns = deps.builtIns ? *deps.builtIns : none;
    // Without an MCP source the set is assembled and answered at once, before this function
    // returns.
    if (!deps.mcpTools) return done(tools::assembleToolSet(ids, builtIns, nullptr));
    deps.mcpTools(chatId, [ids, &builtIns, done = std::move(done)](std::optional<tools::ToolSet> mcp) {
      done(tools::assembleToolSet(ids, builtIns, mcp ? &*mcp : nullptr));
    });
  }

  // Cancelled before the run began: the empty answer ends as a Stop ends one that has
  // nothing yet, and the caller is told the send happened.
  static void endStopped(RunCoordinator& self, const std::shared_ptr<Flow>& flow) {
    // The placeholder becomes an error with the stopped text and stopped=true. The caller still
    // receives started(), a success carrying both messages.
    const std::string assistantId = fieldText(flow->assistantMessage, "id");
    sendLog().info("停止生成: chatId=" + flow->chatId + ", assistantMessageId=" + assistantId);
    auto r = self.deps_.messages.updateMessage(
        assistantId, Json{{"status", "error"}, {"errorMsg", kStoppedText}, {"stopped", true}});
    // A failed update is only logged; the flow ends either way.
    if (!r) sendLog().error("结束中断的消息失败:", r.message());
    self.end(flow, flow->started());
  }
};

RunCoordinator::RunCoordinator(const EngineDeps& deps, TitleSummariser& titles) : deps_(deps), titles_(titles) {}

RunCoordinator::~RunCoordinator() {
  // Every flow hears the cancellation before any goes; then each is dropped with its run.
  auto flows = std::move(flows_);
  flows_.clear();
  for (auto& [id, flow] : flows) {
    // Cleared first so that no caller callback runs after the coordinator is gone.
    flow->answer = nullptr;
    flow->signal->emit(asio::cancellation_type::terminal);
  }
}

// Holds are counted per chat, and the shared busy mark is set only on the first hold. Example: two
// flows on one chat give counts 1 and 2; the first end leaves 1 and the chat stays busy, and the
// second erases the count and clears the mark.
void RunCoordinator::holdBusy(const std::string& chatId) {
  if (busyHolds_[chatId]++ == 0) deps_.busy.set(chatId, true);
}

void RunCoordinator::releaseBusy(const std::string& chatId) {
  auto it = busyHolds_.find(chatId);
  // Releasing a chat that holds nothing does nothing.
  if (it == busyHolds_.end()) return;
  if (--it->second <= 0) {
    busyHolds_.erase(it);
    deps_.busy.set(chatId, false);
  }
}

// Reads the shared busy marks rather than busyHolds_, so a mark set by other code also counts.
bool RunCoordinator::isBusy(const std::string& chatId) const { return deps_.busy.isBusy(chatId); }

std::size_t RunCoordinator::runCount(const std::string& chatId) const {
  return static_cast<std::size_t>(
      std::count_if(flows_.begin(), flows_.end(), [&](const auto& entry) { return entry.second->chatId == chatId; }));
}

void RunCoordinator::send(const std::string& chatId, Json prompt, std::optional<ProviderOverride> override,
                          std::optional<SummaryConfig> summary, ResultCallback done) {
  // Refused without creating a flow or a busy mark. The failure is posted, so the callback still
  // runs later on the loop.
  if (chatId.empty() || chatId == storage::kNoChatId) {
    deps_.loop.post([done = std::move(done)] { done(Failure("会话不存在")); });
    return;
  }
  auto flow = std::make_shared<Flow>();
  flow->chatId = chatId;
  flow->prompt = std::move(prompt);
  flow->override = std::move(override);
  flow->summary = std::move(summary);
  flow->answer = std::move(done);
  begin(std::move(flow));
}

void RunCoordinator::regenerate(const std::string& chatId, const std::string& messageId,
                                std::optional<ProviderOverride> override, std::optional<SummaryConfig> summary,
                                std::optional<Json> edited, ResultCallback done) {
  // refuse moves done into the posted task; each return path calls it at most once.
  auto refuse = [this, &done](Failure failure) {
    deps_.loop.post([done = std::move(done), result = Json(std::move(failure))] { done(result); });
  };
  // The busy check comes before any lookup and carries the "chat.processing" code.
  if (isBusy(chatId)) return refuse(Failure(kBusyText, "chat.processing"));
  if (edited && storage::isBlank(contentToText(*edited))) return refuse(Failure("消息内容不能为空"));
  auto found = deps_.messages.getMessage(messageId);
  if (!found) return refuse(Failure(found.message().empty() ? "获取消息失败" : found.message()));
  if (!found.value()) return refuse(Failure("指定的消息不存在"));
  const Json target = *found.value();
  auto shown = deps_.messages.getChatMessages(chatId);
  if (!shown) return refuse(Failure(shown.message().empty() ? "获取聊天消息失败" : shown.message()));
  const auto& list = shown.value();
  const std::string targetId = fieldText(target, "id");
  // The message must be among the chat's shown messages; an id from another chat is refused.
  if (std::none_of(list.begin(), list.end(), [&](const Json& m) { return fieldText(m, "id") == targetId; }))
    return refuse(Failure("消息不属于指定会话"));
  auto ts = [](const Json& m) { return fieldNumber(m, "timestamp").value_or(0); };
  const Json* anchor = nullptr;
  // The anchor is the question the turn starts from: the target when it is a user message,
  // otherwise the newest user message not later than the target. Example: for [u1 t10, a1 t11, u2
  // t20, a2 t21] with target a1, the backward scan skips a2, then u2 (20 > 11), then a1, and stops
  // at u1.
  if (fieldText(target, "role") == "user") {
    anchor = &target;
  } else {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (fieldText(*it, "role") == "user" && ts(*it) <= ts(target)) {
        anchor = &*it;
        break;
      }
  }
  if (!anchor) return refuse(Failure("未找到对应的用户消息"));
  auto flow = std::make_shared<Flow>();
  flow->chatId = chatId;
  // Edited content wins; otherwise the anchor's content is used, or an empty string when the
  // anchor has none.
  flow->prompt = edited ? *edited : anchor->contains("content") ? (*anchor)["content"] : Json("");
  flow->override = std::move(override);
  flow->summary = std::move(summary);
  // A non-empty replaceFrom makes prepare replace the tail from this question instead of appending
  // a new one.
  flow->replaceFrom = fieldText(*anchor, "id");
  flow->answer = [done = std::move(done)](Json result) {
    if (!succeeded(result)) {
      const std::string error = fieldText(result, "error");
      sendLog().error("重发消息失败:", error.empty() ? "重发消息失败" : error);
    }
    done(std::move(result));
  };
  begin(std::move(flow));
}

void RunCoordinator::begin(std::shared_ptr<Flow> flow) {
  // Ids start at 1 and grow with every flow, so no two listed flows ever share a key.
  flow->id = ++nextId_;
  flows_[flow->id] = flow;
  // Busy from the call on, so that an action arriving before the flow runs is refused.
  holdBusy(flow->chatId);
  std::weak_ptr<Flow> weak = flow;
  asio::co_spawn(deps_.loop.context(), FlowStory::story(this, weak),
                 asio::bind_cancellation_slot(flow->signal->slot(),
                                              [this, weak, signal = flow->signal](std::exception_ptr e) {
                                                // A normal finish needs nothing here, because the
                                                // story has already ended its flow.
                                                if (!e) return;
                                                // A flow still listed has a coordinator to end it.
                                                auto failed = weak.lock();
                                                std::string what = "发送消息失败";
                                                try {
                                                  std::rethrow_exception(e);
                                                } catch (const std::exception& ex) {
                                                  // An exception with an empty message keeps the
                                                  // default text.
                                                  if (*ex.what()) what = ex.what();
                                                }
                                                sendLog().error("发送消息失败:", what);
                                                // If the caller was already answered with started(),
                                                // reply drops this failure; the busy hold and list
                                                // entry are still cleared.
                                                if (failed) end(failed, Failure(what));
                                              }));
}

void RunCoordinator::end(const std::shared_ptr<Flow>& flow, const Json& result) {
  // Released before the reply, so a caller that sends again from its callback finds the chat free
  // when this was its only hold.
  releaseBusy(flow->chatId);
  flows_.erase(flow->id);
  // A null result only frees the flow; nothing is answered.
  if (!result.is_null()) flow->reply(result);
}

Json RunCoordinator::stop(const std::string& chatId) {
  // Targets are collected first, so flows erased from flows_ in reaction to an emit cannot disturb
  // the iteration.
  std::vector<std::shared_ptr<Flow>> targets;
  for (auto& [id, flow] : flows_)
    if (flow->chatId == chatId) targets.push_back(flow);
  for (auto& flow : targets) flow->signal->emit(asio::cancellation_type::terminal);
  // The count is the number of flows signalled, not the number of messages stopped.
  return success({{"stopped", targets.size()}});
}

// Queries messages of all chats that are still waiting, thinking or generating. Any content or
// thinking text makes the message "completed"; otherwise it becomes an error with the stopped
// text, and both cases get stopped=true. A read failure returns 0, while single update failures
// are logged and still counted.
std::size_t RunCoordinator::settleInterruptedAnswers() {
  std::vector<Json> stuck;
  try {
    stuck = deps_.chats.store().table(storage::tables::messages)
                .toArray(storage::Query::on("status").anyOf({"waiting", "thinking", "generating"}));
  } catch (const std::exception& e) {
    sendLog().error("读取中断的消息失败:", e);
    return 0;
  }
  if (stuck.empty()) return 0;
  for (const auto& m : stuck) {
    Json content = m.value("content", Json());
    bool kept = !storage::isBlank(storage::contentPreview(content)) || !storage::isBlank(fieldText(m, "thinkContent"));
    Json changes = kept ? Json{{"status", "completed"}} : Json{{"status", "error"}, {"errorMsg", kStoppedText}};
    changes["stopped"] = true;
    auto r = deps_.messages.updateMessage(fieldText(m, "id"), changes);
    if (!r) sendLog().error("结束中断的消息失败:", r.message());
  }
  sendLog().info("已结束上次未完成的回答: " + std::to_string(stuck.size()));
  return stuck.size();
}

}  // namespace zv::engine
