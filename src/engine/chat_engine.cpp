#include "engine/chat_engine.hpp"

#include <algorithm>

#include "engine/memory_state.hpp"
#include "engine/message_model.hpp"
#include "storage/data_access.hpp"
#include "storage/message_versions.hpp"
#include "storage/records.hpp"
#include "storage/repository.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"
#include "storage/trash.hpp"
#include "tools/knowledge_tools.hpp"
#include "tools/tool_registry.hpp"
#include "util/busy_marks.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv::engine {

namespace {

const log::Logger& sendLog() {
  static const log::Logger logger("send");
  return logger;
}
const log::Logger& useChatLog() {
  static const log::Logger logger;
  return logger;
}

constexpr const char* kBusyText = "该会话正在处理消息，请稍后再试";

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

std::string textOr(const Json& result, const char* field, const std::string& fallback) {
  if (result.is_object()) {
    auto it = result.find(field);
    if (it != result.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return fallback;
}

std::string str(const Json& record, const char* field) {
  if (!record.is_object()) return {};
  auto it = record.find(field);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool succeeded(const Json& result) { return result.is_object() && result.value("success", false); }

}  // namespace

struct ChatEngine::RunState {
  std::string chatId;
  Json prompt;
  std::optional<ProviderOverride> override;
  std::optional<SummaryConfig> summary;
  Json chat;
  RunConfig run;
  Json userMessage;
  Json assistantMessage;
  // A resend: the shown messages from this one on become an earlier version of its turn.
  std::string replaceFrom;
};

ChatEngine::ChatEngine(EngineDeps deps)
    : deps_(std::move(deps)),
      titles_(TitleDeps{deps_.loop, deps_.chatData, deps_.messageData, deps_.settings, deps_.providers, deps_.generate}) {}

ChatEngine::~ChatEngine() {
  *alive_ = false;
  for (auto& [ptr, run] : runs_) run->onEnd = nullptr;
}

void ChatEngine::post(ResultCallback done, Json result) {
  std::weak_ptr<bool> alive = alive_;
  deps_.loop.post([alive, done = std::move(done), result = std::move(result)]() mutable {
    if (alive.lock()) done(std::move(result));
  });
}

void ChatEngine::holdBusy(const std::string& chatId) {
  if (busyHolds_[chatId]++ == 0) deps_.busy.set(chatId, true);
}

void ChatEngine::releaseBusy(const std::string& chatId) {
  auto it = busyHolds_.find(chatId);
  if (it == busyHolds_.end()) return;
  if (--it->second <= 0) {
    busyHolds_.erase(it);
    deps_.busy.set(chatId, false);
  }
}

bool ChatEngine::isBusy(const std::string& chatId) const { return deps_.busy.isBusy(chatId); }

std::size_t ChatEngine::runCount(const std::string& chatId) const {
  std::size_t n = 0;
  for (const auto& [ptr, run] : runs_)
    if (run->chatId() == chatId) ++n;
  return n;
}

// ---- Send ----

void ChatEngine::sendMessage(const std::string& chatId, Json prompt, std::optional<ProviderOverride> override,
                             std::optional<SummaryConfig> summary, ResultCallback done) {
  if (chatId.empty() || chatId == storage::kNoChatId) {
    post(std::move(done), failure("会话不存在"));
    return;
  }
  auto state = std::make_shared<RunState>();
  state->chatId = chatId;
  state->prompt = std::move(prompt);
  state->override = std::move(override);
  state->summary = std::move(summary);
  send(std::move(state), std::move(done));
}

void ChatEngine::send(std::shared_ptr<RunState> state, ResultCallback done) {
  const std::string chatId = state->chatId;
  holdBusy(chatId);
  auto fail = [this, chatId, done](const std::string& text) {
    releaseBusy(chatId);
    done(failure(text));
  };

  auto found = deps_.chats.getChatById(chatId);
  if (!found) {
    sendLog().error("获取会话配置失败:", found.message());
    return fail(found.message().empty() ? "获取会话配置失败" : found.message());
  }
  if (!found.value()) return fail("会话不存在");
  state->chat = *found.value();
  try {
    state->run = resolveRunConfig(state->chat, deps_.settings(), deps_.providers,
                                  state->override ? &*state->override : nullptr);
  } catch (const std::exception& e) {
    sendLog().error("获取会话配置失败:", e);
    return fail(e.what());
  }
  std::int64_t& lastStamp = lastStamp_[state->chatId];
  const std::int64_t userTime = std::max(storage::nowMs(), lastStamp + 1);
  lastStamp = userTime + 1;  // the answer's, below
  Json user{{"id", storage::newUuid()},
            {"content", state->prompt},
            {"role", "user"},
            {"status", "completed"},
            {"timestamp", userTime}};
  // A resend: the earlier version leaves the list and the new question arrives in one step.
  auto written = state->replaceFrom.empty()
                     ? deps_.messages.createMessageFromObject(state->chatId, user)
                     : storage::capture<Json>([&] {
                         return deps_.versions.replaceTail(
                             state->chatId, state->replaceFrom,
                             storage::MessageRepository::buildStoredMessage(state->chatId, user));
                       });
  if (!written) {
    log::Logger("MessageDatabase").error("创建用户消息失败:", written.message());
    return fail(written.message().empty() ? "创建用户消息失败" : written.message());
  }
  state->userMessage = state->replaceFrom.empty() ? user : written.value();
  // Strictly after the user message, so that equal milliseconds cannot reorder them.
  Json assistant{{"id", storage::newUuid()},
                 {"content", ""},
                 {"role", "assistant"},
                 {"model", state->run.config.model},
                 {"provider", state->run.config.provider},
                 {"status", "waiting"},
                 {"timestamp", userTime + 1}};
  auto answer = deps_.messages.createMessageFromObject(state->chatId, assistant);
  if (!answer) {
    log::Logger("MessageDatabase").error("创建助手消息失败:", answer.message());
    return fail(answer.message().empty() ? "创建助手消息失败" : answer.message());
  }
  state->assistantMessage = assistant;
  startRun(state, done);
}

void ChatEngine::selectTools(const std::string& chatId, std::function<void(std::optional<tools::ToolSet>)> done) {
  std::vector<std::string> ids;
  try {
    if (deps_.toolRegistry) ids = deps_.toolRegistry->getEnabledToolIds();
  } catch (const std::exception& e) {
    sendLog().error("加载工具配置失败:", e);
    ids.clear();
  }
  tools::BuiltInTools none;
  const tools::BuiltInTools& builtIns = deps_.builtIns ? *deps_.builtIns : none;
  if (!deps_.mcpTools) {
    done(tools::assembleToolSet(ids, builtIns, nullptr));
    return;
  }
  deps_.mcpTools(chatId, [ids, &builtIns, done](std::optional<tools::ToolSet> mcp) {
    done(tools::assembleToolSet(ids, builtIns, mcp ? &*mcp : nullptr));
  });
}

void ChatEngine::startRun(std::shared_ptr<RunState> state, ResultCallback done) {
  const std::string chatId = state->chatId;
  auto shown = deps_.messages.getChatMessages(chatId);
  if (!shown) {
    sendLog().error("发送消息失败:", shown.message());
    releaseBusy(chatId);
    return done(failure(shown.message().empty() ? "发送消息失败" : shown.message()));
  }
  noteFirstQuestion(chatId, state->chat, shown.value());
  RunSetup setup;
  try {
    std::vector<Json> stored;
    const std::string assistantId = str(state->assistantMessage, "id");
    for (auto& m : shown.value())
      if (str(m, "id") != assistantId) stored.push_back(std::move(m));
    std::int64_t limit = 0;
    if (auto it = state->chat.find("historyMsgCount"); it != state->chat.end() && it->is_number())
      limit = it->get<std::int64_t>();
    setup.history = buildModelHistory(limitHistory(stored, limit), deps_.images);
    std::optional<std::string> memory = deps_.memory ? deps_.memory->memoryForPrompt() : std::nullopt;
    std::optional<std::string> kb;
    if (std::string path = str(state->chat, "knowledgeBasePath"); !path.empty()) kb = path;
    setup.system = composeSystemText(state->run.systemPrompt, memory, kb,
                                     state->chat.contains("memoryTable") ? state->chat["memoryTable"] : Json(),
                                     contentTextOnly(state->prompt));
  } catch (const std::exception& e) {
    sendLog().error("发送消息失败:", e);
    releaseBusy(chatId);
    return done(failure(e.what()));
  }
  setup.chatId = chatId;
  setup.assistantMessageId = str(state->assistantMessage, "id");
  setup.config = state->run.config;
  setup.context.chatId = chatId;
  setup.baseTimestamp = state->assistantMessage["timestamp"].get<std::int64_t>();

  selectTools(chatId, [this, state, done, setup = std::move(setup)](std::optional<tools::ToolSet> toolSet) mutable {
    setup.tools = std::move(toolSet);
    // A title follows the answer when summaries are on (or the window asked for one).
    const bool titled = state->summary || deps_.settings().value("enableAiSummary", false);
    auto run = std::make_shared<ChatRun>(deps_.loop, deps_.messages, deps_.streams(state->run.config), std::move(setup));
    ChatRun* key = run.get();
    runs_[key] = run;
    const std::string chatId = state->chatId;
    run->onEnd = [this, key, chatId, titled, given = state->summary, model = state->run.config](const RunOutcome& outcome) {
      auto it = runs_.find(key);
      std::shared_ptr<ChatRun> keep;
      if (it != runs_.end()) {
        keep = it->second;
        runs_.erase(it);
      }
      if (outcome.success && outcome.producedContent && titled) titles_.requestAfterAnswer(chatId, given, model);
      releaseBusy(chatId);
      // The run object may still be unwinding; free it on a later turn.
      deps_.loop.post([keep] {});
    };
    run->start();
    done(Json{{"success", true},
              {"userMessage", storage::normaliseMessage(state->userMessage)},
              {"assistantMessage", storage::normaliseMessage(state->assistantMessage)}});
  });
}

Json ChatEngine::stop(const std::string& chatId) {
  std::vector<std::shared_ptr<ChatRun>> targets;
  for (auto& [ptr, run] : runs_)
    if (run->chatId() == chatId) targets.push_back(run);
  for (auto& run : targets) run->stop();
  return Json{{"success", true}, {"stopped", targets.size()}};
}

// ---- Message actions ----

void ChatEngine::settleInterruptedAnswers(std::function<void(std::size_t)> done) {
  std::vector<Json> stuck;
  try {
    stuck = deps_.chats.store().table(storage::tables::messages)
                .toArray(storage::Query::on("status").anyOf({"waiting", "thinking", "generating"}));
  } catch (const std::exception& e) {
    sendLog().error("读取中断的消息失败:", e);
    done(0);
    return;
  }
  if (stuck.empty()) {
    done(0);
    return;
  }
  for (const auto& m : stuck) {
    Json content = m.value("content", Json());
    bool kept = !storage::isBlank(storage::contentPreview(content)) || !storage::isBlank(str(m, "thinkContent"));
    Json changes = kept ? Json{{"status", "completed"}} : Json{{"status", "error"}, {"errorMsg", kStoppedText}};
    changes["stopped"] = true;
    auto r = deps_.messages.updateMessage(str(m, "id"), changes);
    if (!r) sendLog().error("结束中断的消息失败:", r.message());
  }
  sendLog().info("已结束上次未完成的回答: " + std::to_string(stuck.size()));
  done(stuck.size());
}

void ChatEngine::deleteMessage(const std::string& chatId, const std::string& messageId, ResultCallback done) {
  if (isBusy(chatId)) return post(std::move(done), Json{{"success", false}, {"error", kBusyText}, {"errorKey", "chat.processing"}});
  Json result;
  try {
    auto token = deps_.trash.deleteMessage(chatId, messageId);
    // A message already gone (or of another chat) leaves nothing to undo.
    result = token ? Json{{"success", true}, {"undoToken", *token}} : Json{{"success", true}};
  } catch (const std::exception& e) {
    log::Logger("MessageStore").error("removeMessages 失败:", e);
    result = failure(*e.what() ? e.what() : "删除消息失败");
  }
  post(std::move(done), std::move(result));
}

void ChatEngine::undoDelete(const std::string& token, ResultCallback done) {
  Json result;
  try {
    result = deps_.trash.restore(token)
                 ? Json{{"success", true}}
                 : Json{{"success", false}, {"error", "无法撤销删除"}, {"errorKey", "messages.undoExpired"}};
  } catch (const std::exception& e) {
    useChatLog().error("[useChat] 撤销删除失败:", e);
    result = failure(e.what());
  }
  post(std::move(done), std::move(result));
}

void ChatEngine::showVersion(const std::string& chatId, const std::string& turn, int index, ResultCallback done) {
  if (isBusy(chatId)) return post(std::move(done), Json{{"success", false}, {"error", kBusyText}, {"errorKey", "chat.processing"}});
  Json result;
  try {
    auto tag = deps_.versions.show(chatId, turn, index);
    result = Json{{"success", true}, {"version", tag.toJson()}};
  } catch (const std::exception& e) {
    sendLog().error("切换版本失败:", e);
    result = failure(e.what());
  }
  post(std::move(done), std::move(result));
  if (!succeeded(result)) return;
  // The first question may be another one now.
  auto chat = deps_.chats.getChatById(chatId);
  if (!chat || !chat.value()) return;
  auto shown = deps_.messages.getChatMessages(chatId);
  if (shown) noteFirstQuestion(chatId, *chat.value(), shown.value());
}

void ChatEngine::noteFirstQuestion(const std::string& chatId, const Json& chat, const std::vector<Json>& shown) {
  if (!storage::isBlank(str(chat, "short"))) return;
  auto first = std::find_if(shown.begin(), shown.end(), [](const Json& m) { return str(m, "role") == "user"; });
  if (first == shown.end()) return;
  std::string text = storage::firstQuestionText(first->value("content", Json()));
  if (text.empty() || text == str(chat, "firstQuestion")) return;
  auto r = deps_.chats.updateChat(chatId, Json{{"firstQuestion", text}});
  if (!r) useChatLog().error("[useChat] 更新聊天异常:", r.message());
}

void ChatEngine::editMessage(const std::string& chatId, const std::string& messageId, const Json& content,
                             ResultCallback done) {
  if (isBusy(chatId)) return post(std::move(done), Json{{"success", false}, {"error", kBusyText}, {"errorKey", "chat.processing"}});
  const std::string text = contentToText(content);
  if (storage::isBlank(text)) return post(std::move(done), failure("消息内容不能为空"));
  // Images stay in the message: a list that holds them is stored as given; anything
  // else as its text. The preview comes from the text.
  Json stored = contentImages(content).empty() ? Json(text) : content;
  std::string previewText = contentImages(content).empty() ? text : contentTextOnly(content);
  if (storage::isBlank(previewText)) previewText = text;
  auto found = deps_.messages.getMessage(messageId);
  if (!found) {
    log::Logger("MessageStore").error("editMessage 失败:", found.message());
    return post(std::move(done), failure(found.message().empty() ? "编辑消息失败" : found.message()));
  }
  if (!found.value() || str(*found.value(), "chatId") != chatId)
    return post(std::move(done), failure("指定的消息不存在"));
  Json changes{{"content", stored}, {"short", editedShortText(previewText)}};
  auto updated = deps_.messages.updateMessage(messageId, changes);
  if (!updated) {
    log::Logger("MessageStore").error("editMessage 失败:", updated.message());
    return post(std::move(done), failure(updated.message().empty() ? "编辑消息失败" : updated.message()));
  }
  auto back = deps_.messages.getMessage(messageId);
  if (!back || !back.value()) return post(std::move(done), failure("编辑消息失败"));
  post(std::move(done), Json{{"success", true}, {"message", storage::normaliseMessage(*back.value())}});
}

void ChatEngine::resendMessage(const std::string& chatId, const std::string& messageId,
                               std::optional<ProviderOverride> override, std::optional<SummaryConfig> summary,
                               ResultCallback done, std::optional<Json> edited) {
  if (isBusy(chatId)) return post(std::move(done), Json{{"success", false}, {"error", kBusyText}, {"errorKey", "chat.processing"}});
  if (edited && storage::isBlank(contentToText(*edited))) return post(std::move(done), failure("消息内容不能为空"));
  auto found = deps_.messages.getMessage(messageId);
  if (!found) return post(std::move(done), failure(found.message().empty() ? "获取消息失败" : found.message()));
  if (!found.value()) return post(std::move(done), failure("指定的消息不存在"));
  const Json target = *found.value();
  auto shown = deps_.messages.getChatMessages(chatId);
  if (!shown) return post(std::move(done), failure(shown.message().empty() ? "获取聊天消息失败" : shown.message()));
  const auto& list = shown.value();
  const std::string targetId = str(target, "id");
  auto ts = [](const Json& m) -> std::int64_t {
    auto it = m.find("timestamp");
    return it != m.end() && it->is_number() ? it->get<std::int64_t>() : 0;
  };
  if (std::none_of(list.begin(), list.end(), [&](const Json& m) { return str(m, "id") == targetId; }))
    return post(std::move(done), failure("消息不属于指定会话"));
  const Json* anchor = nullptr;
  if (str(target, "role") == "user") {
    anchor = &target;
  } else {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (str(*it, "role") == "user" && ts(*it) <= ts(target)) {
        anchor = &*it;
        break;
      }
  }
  if (!anchor) return post(std::move(done), failure("未找到对应的用户消息"));
  auto state = std::make_shared<RunState>();
  state->chatId = chatId;
  state->prompt = edited ? *edited : anchor->contains("content") ? (*anchor)["content"] : Json("");
  state->override = override;
  state->summary = summary;
  state->replaceFrom = str(*anchor, "id");
  send(state, [done](Json result) {
    if (!succeeded(result)) sendLog().error("重发消息失败:", textOr(result, "error", "重发消息失败"));
    done(std::move(result));
  });
}

// ---- Conversation operations ----

void ChatEngine::createChat(std::string title, ResultCallback done, std::string pendingKnowledgeBasePath) {
  Json settings = deps_.settings();
  std::string model = str(settings, "currentModel");
  std::string provider = str(settings, "currentProvider");
  Json result = deps_.chatData.createChat(std::move(title), std::nullopt, model.empty() ? kDefaultModel : model,
                                          provider.empty() ? kDefaultProvider : provider);
  if (!succeeded(result)) {
    useChatLog().error("[useChat] 创建聊天异常:", textOr(result, "error", "创建聊天失败"));
    return post(std::move(done), failure(textOr(result, "error", "创建聊天失败")));
  }
  Json chat = result["chat"];
  tools::savePendingKnowledgeBasePath(deps_.chats, str(chat, "id"), pendingKnowledgeBasePath);
  post(std::move(done), Json{{"success", true}, {"chat", chat}});
}

void ChatEngine::deleteChat(const std::string& id, ResultCallback done) {
  // A run still writing into a deleted chat would leave orphan messages behind.
  stop(id);
  Json result;
  try {
    std::string token = deps_.trash.deleteChat(id);
    result = Json{{"success", true}, {"deletedChatId", id}, {"undoToken", token}};
  } catch (const std::exception& e) {
    useChatLog().error("[useChat] 删除聊天异常:", e);
    result = failure(*e.what() ? e.what() : "删除聊天失败");
  }
  post(std::move(done), std::move(result));
}

void ChatEngine::updateChat(const std::string& id, const Json& changes, ResultCallback done) {
  if (!changes.is_object()) return post(std::move(done), failure("更新聊天失败"));
  // A cleared number is removed from the record, so that it falls back to the default.
  Json kept = changes;
  Json cleared = Json::object();
  for (const char* f : {"temperature", "maxTokens", "topP", "frequencyPenalty"}) {
    auto it = kept.find(f);
    if (it != kept.end() && it->is_null()) {
      cleared[f] = storage::absent();
      kept.erase(f);
    }
  }
  Json result = deps_.chatData.updateChat(id, kept);
  if (succeeded(result) && !cleared.empty()) {
    auto r = deps_.chats.updateChat(id, cleared);
    if (!r) result = failure(r.message());
  }
  if (!succeeded(result)) {
    useChatLog().error("[useChat] 更新聊天异常:", textOr(result, "error", "更新聊天失败"));
    return post(std::move(done), failure(textOr(result, "error", "更新聊天失败")));
  }
  post(std::move(done), Json{{"success", true}});
}

void ChatEngine::chatExists(const std::string& id, ResultCallback done) {
  Json r = deps_.chatData.chatExists(id);
  if (!succeeded(r)) useChatLog().error("[useChat] 检查聊天存在异常:", textOr(r, "error", ""));
  post(std::move(done), std::move(r));
}

void ChatEngine::getChatInfo(const std::string& id, ResultCallback done) {
  Json r = deps_.chatData.getChatInfo(id);
  if (!succeeded(r)) useChatLog().error("[useChat] 获取聊天信息异常:", textOr(r, "error", ""));
  post(std::move(done), std::move(r));
}

void ChatEngine::findNextActiveChat(const std::string& id, ResultCallback done) {
  Json r = deps_.chatData.findNextActiveChat(id);
  if (!succeeded(r)) useChatLog().error("[useChat] 查找下一个激活聊天异常:", textOr(r, "error", ""));
  post(std::move(done), std::move(r));
}

void ChatEngine::deleteChatAndFindNext(const std::string& id, ResultCallback done) {
  deleteChat(id, [this, id, done](Json deleted) {
    if (!succeeded(deleted)) {
      useChatLog().error("[useChat] 删除聊天并查找下一个激活聊天失败:", textOr(deleted, "error", "删除聊天失败"));
      return done(failure(textOr(deleted, "error", "删除聊天失败")));
    }
    Json next = deps_.chatData.findNextActiveChat(id);
    if (!succeeded(next)) {
      useChatLog().error("[useChat] 删除聊天并查找下一个激活聊天失败:", textOr(next, "error", "查找下一个激活聊天失败"));
      return done(failure(textOr(next, "error", "查找下一个激活聊天失败")));
    }
    Json result{{"success", true},
                {"deletedChatId", id},
                {"undoToken", deleted["undoToken"]},
                {"nextActiveChatId", next["nextActiveChatId"]}};
    if (next.contains("nextActiveChat")) {
      result["nextActiveChat"] = next["nextActiveChat"];
      Json msgs = deps_.messageData.getChatMessages(str(next, "nextActiveChatId"));
      result["nextActiveMessages"] = succeeded(msgs) ? msgs["messages"] : Json::array();
    }
    done(std::move(result));
  });
}

void ChatEngine::exportChatHistory(ResultCallback done) {
  Json all = deps_.chatData.loadAllChats();
  if (!succeeded(all)) {
    useChatLog().error("[useChat] 导出聊天历史失败:", textOr(all, "error", "获取聊天列表失败"));
    return post(std::move(done), failure(textOr(all, "error", "获取聊天列表失败")));
  }
  Json data = Json::array();
  for (Json chat : all["chats"]) {
    Json msgs = deps_.messageData.getChatMessages(str(chat, "id"));
    chat["messages"] = succeeded(msgs) ? msgs["messages"] : Json::array();
    data.push_back(std::move(chat));
  }
  post(std::move(done), Json{{"success", true}, {"data", std::move(data)}});
}

void ChatEngine::getCurrentModelConfig(const std::string& chatId, ResultCallback done) {
  auto answer = [this, done](const Json* chat) {
    try {
      auto sel = checkModelSelection(chat, deps_.settings(), deps_.providers);
      if (!sel.success) {
        Json out = failure(sel.error);
        out["reason"] = sel.reason;
        out["model"] = sel.model;
        out["provider"] = sel.providerName.empty() ? sel.provider : sel.providerName;
        return done(out);
      }
      done(Json{{"success", true}, {"model", sel.model}, {"provider", sel.provider}});
    } catch (const std::exception& e) {
      useChatLog().error("[useChat] 获取当前模型配置失败:", e);
      done(failure(e.what()));
    }
  };
  if (chatId.empty() || chatId == storage::kNoChatId) {
    deps_.loop.post([answer] { answer(nullptr); });
    return;
  }
  auto r = deps_.chats.getChatById(chatId);
  if (!r) return post(std::move(done), failure(r.message().empty() ? "会话配置无效" : r.message()));
  if (!r.value()) return post(std::move(done), failure("会话不存在"));
  answer(&*r.value());
}

// ---- Title summaries ----

void ChatEngine::summarizeConversation(const std::string& chatId, std::optional<SummaryConfig> given,
                                       ResultCallback done) {
  titles_.summarize(chatId, std::move(given), std::nullopt, std::move(done));
}

}  // namespace zv::engine
