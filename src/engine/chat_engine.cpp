#include "engine/chat_engine.hpp"

#include "tools/knowledge_tools.hpp"

#include <algorithm>

#include "engine/memory_state.hpp"
#include "engine/message_model.hpp"
#include "engine/title_text.hpp"
#include "providers/provider_registry.hpp"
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
const log::Logger& summaryLog() {
  static const log::Logger logger("summary");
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

// The data layer answers result records inside a Result; a store error becomes one too.
Json unwrap(storage::Result<Json> r) { return r.ok() ? std::move(r.value()) : failure(r.message()); }

bool succeeded(const Json& result) { return result.is_object() && result.value("success", false); }

std::optional<std::string> optionalText(const Json& settings, const char* field) {
  auto it = settings.find(field);
  if (it == settings.end() || it->is_null() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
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

ChatEngine::ChatEngine(EngineDeps deps) : deps_(std::move(deps)) {}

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

  deps_.chats.getChatById(chatId, [this, state, fail, done](storage::Result<std::optional<Json>> r) {
    if (!r) {
      sendLog().error("获取会话配置失败:", r.message());
      return fail(r.message().empty() ? "获取会话配置失败" : r.message());
    }
    if (!r.value()) return fail("会话不存在");
    state->chat = *r.value();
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
    auto written = [this, state, fail, done, userTime](storage::Result<Json> ur) {
      if (!ur) {
        log::Logger("MessageDatabase").error("创建用户消息失败:", ur.message());
        return fail(ur.message().empty() ? "创建用户消息失败" : ur.message());
      }
      state->userMessage = ur.value();
      // Strictly after the user message, so that equal milliseconds cannot reorder them.
      Json assistant{{"id", storage::newUuid()},
                     {"content", ""},
                     {"role", "assistant"},
                     {"model", state->run.config.model},
                     {"provider", state->run.config.provider},
                     {"status", "waiting"},
                     {"timestamp", userTime + 1}};
      deps_.messages.createMessageFromObject(state->chatId, assistant, [this, state, fail, done,
                                                                        assistant](storage::Result<Json> ar) {
        if (!ar) {
          log::Logger("MessageDatabase").error("创建助手消息失败:", ar.message());
          return fail(ar.message().empty() ? "创建助手消息失败" : ar.message());
        }
        state->assistantMessage = assistant;
        startRun(state, done);
      });
    };
    if (state->replaceFrom.empty()) {
      deps_.messages.createMessageFromObject(state->chatId, user, [user, written](storage::Result<Json> ur) {
        written(ur ? storage::Result<Json>(user) : ur);
      });
      return;
    }
    // The earlier version leaves the list and the new question arrives in one step.
    written(storage::capture<Json>([&] {
      return deps_.versions.replaceTail(state->chatId, state->replaceFrom,
                                        storage::MessageRepository::buildStoredMessage(state->chatId, user));
    }));
  });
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
  deps_.messages.getChatMessages(chatId, [this, state, done, chatId](storage::Result<std::vector<Json>> lr) {
    if (!lr) {
      sendLog().error("发送消息失败:", lr.message());
      releaseBusy(chatId);
      return done(failure(lr.message().empty() ? "发送消息失败" : lr.message()));
    }
    noteFirstQuestion(chatId, state->chat, lr.value());
    RunSetup setup;
    try {
      std::vector<Json> stored;
      const std::string assistantId = str(state->assistantMessage, "id");
      for (auto& m : lr.value())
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
      auto summary = resolveSummaryConfig(state->run.config, state->summary);
      auto run = std::make_shared<ChatRun>(deps_.loop, deps_.messages, deps_.streams(state->run.config), std::move(setup));
      ChatRun* key = run.get();
      runs_[key] = run;
      const std::string chatId = state->chatId;
      run->onEnd = [this, key, chatId, summary](const RunOutcome& outcome) {
        auto it = runs_.find(key);
        std::shared_ptr<ChatRun> keep;
        if (it != runs_.end()) {
          keep = it->second;
          runs_.erase(it);
        }
        if (outcome.success && outcome.producedContent && summary) requestTitleSummary(chatId, summary);
        releaseBusy(chatId);
        // The run object may still be unwinding; free it on a later turn.
        deps_.loop.post([keep] {});
      };
      run->start();
      done(Json{{"success", true},
                {"userMessage", storage::normaliseMessage(state->userMessage)},
                {"assistantMessage", storage::normaliseMessage(state->assistantMessage)}});
    });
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
  auto left = std::make_shared<std::size_t>(stuck.size());
  auto count = stuck.size();
  for (const auto& m : stuck) {
    Json content = m.value("content", Json());
    bool kept = !storage::isBlank(storage::contentPreview(content)) || !storage::isBlank(str(m, "thinkContent"));
    Json changes = kept ? Json{{"status", "completed"}} : Json{{"status", "error"}, {"errorMsg", kStoppedText}};
    changes["stopped"] = true;
    deps_.messages.updateMessage(str(m, "id"), changes, [left, count, done](storage::Result<bool> r) {
      if (!r) sendLog().error("结束中断的消息失败:", r.message());
      if (--*left == 0) done(count);
    });
  }
  sendLog().info("已结束上次未完成的回答: " + std::to_string(count));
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
  deps_.chats.getChatById(chatId, [this, chatId](storage::Result<std::optional<Json>> r) {
    if (!r || !r.value()) return;
    Json chat = *r.value();
    deps_.messages.getChatMessages(chatId, [this, chatId, chat](storage::Result<std::vector<Json>> lr) {
      if (lr) noteFirstQuestion(chatId, chat, lr.value());
    });
  });
}

void ChatEngine::noteFirstQuestion(const std::string& chatId, const Json& chat, const std::vector<Json>& shown) {
  if (!storage::isBlank(str(chat, "short"))) return;
  auto first = std::find_if(shown.begin(), shown.end(), [](const Json& m) { return str(m, "role") == "user"; });
  if (first == shown.end()) return;
  std::string text = storage::firstQuestionText(first->value("content", Json()));
  if (text.empty() || text == str(chat, "firstQuestion")) return;
  deps_.chats.updateChat(chatId, Json{{"firstQuestion", text}}, [](storage::Result<int> r) {
    if (!r) useChatLog().error("[useChat] 更新聊天异常:", r.message());
  });
}

void ChatEngine::editMessage(const std::string& chatId, const std::string& messageId, const Json& content,
                             ResultCallback done) {
  if (isBusy(chatId)) return post(std::move(done), Json{{"success", false}, {"error", kBusyText}, {"errorKey", "chat.processing"}});
  if (editing_.count(chatId)) return post(std::move(done), failure("正在编辑其他消息，请稍后再试"));
  const std::string text = contentToText(content);
  if (storage::isBlank(text)) return post(std::move(done), failure("消息内容不能为空"));
  // Images stay in the message: a list that holds them is stored as given; anything
  // else as its text. The preview comes from the text.
  Json stored = contentImages(content).empty() ? Json(text) : content;
  std::string previewText = contentImages(content).empty() ? text : contentTextOnly(content);
  if (storage::isBlank(previewText)) previewText = text;
  editing_.insert(chatId);
  auto finish = [this, chatId, done](Json result) {
    editing_.erase(chatId);
    done(std::move(result));
  };
  deps_.messages.getMessage(messageId, [this, chatId, messageId, stored, previewText,
                                        finish](storage::Result<std::optional<Json>> r) {
    if (!r) {
      log::Logger("MessageStore").error("editMessage 失败:", r.message());
      return finish(failure(r.message().empty() ? "编辑消息失败" : r.message()));
    }
    if (!r.value() || str(*r.value(), "chatId") != chatId) return finish(failure("指定的消息不存在"));
    Json changes{{"content", stored}, {"short", editedShortText(previewText)}};
    deps_.messages.updateMessage(messageId, changes, [this, messageId, finish](storage::Result<bool> u) {
      if (!u) {
        log::Logger("MessageStore").error("editMessage 失败:", u.message());
        return finish(failure(u.message().empty() ? "编辑消息失败" : u.message()));
      }
      deps_.messages.getMessage(messageId, [finish](storage::Result<std::optional<Json>> back) {
        if (!back || !back.value()) return finish(failure("编辑消息失败"));
        finish(Json{{"success", true}, {"message", storage::normaliseMessage(*back.value())}});
      });
    });
  });
}

void ChatEngine::resendMessage(const std::string& chatId, const std::string& messageId,
                               std::optional<ProviderOverride> override, std::optional<SummaryConfig> summary,
                               ResultCallback done, std::optional<Json> edited) {
  if (isBusy(chatId)) return post(std::move(done), Json{{"success", false}, {"error", kBusyText}, {"errorKey", "chat.processing"}});
  if (edited && storage::isBlank(contentToText(*edited))) return post(std::move(done), failure("消息内容不能为空"));
  deps_.messages.getMessage(messageId, [this, chatId, messageId, override, summary, edited,
                                        done](storage::Result<std::optional<Json>> r) {
    if (!r) return done(failure(r.message().empty() ? "获取消息失败" : r.message()));
    if (!r.value()) return done(failure("指定的消息不存在"));
    Json target = *r.value();
    deps_.messages.getChatMessages(chatId, [this, chatId, target, override, summary, edited,
                                            done](storage::Result<std::vector<Json>> lr) {
      if (!lr) return done(failure(lr.message().empty() ? "获取聊天消息失败" : lr.message()));
      const auto& list = lr.value();
      const std::string targetId = str(target, "id");
      auto ts = [](const Json& m) -> std::int64_t {
        auto it = m.find("timestamp");
        return it != m.end() && it->is_number() ? it->get<std::int64_t>() : 0;
      };
      if (std::none_of(list.begin(), list.end(), [&](const Json& m) { return str(m, "id") == targetId; }))
        return done(failure("消息不属于指定会话"));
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
      if (!anchor) return done(failure("未找到对应的用户消息"));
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
    });
  });
}

// ---- Conversation operations ----

void ChatEngine::createChat(std::string title, ResultCallback done, std::string pendingKnowledgeBasePath) {
  Json settings = deps_.settings();
  std::string model = str(settings, "currentModel");
  std::string provider = str(settings, "currentProvider");
  deps_.chatData.createChat(
      std::move(title), std::nullopt, model.empty() ? kDefaultModel : model, provider.empty() ? kDefaultProvider : provider,
      [this, done, pending = std::move(pendingKnowledgeBasePath)](storage::Result<Json> result_r) {
        Json result = unwrap(std::move(result_r));
        if (!succeeded(result)) {
          useChatLog().error("[useChat] 创建聊天异常:", textOr(result, "error", "创建聊天失败"));
          return done(failure(textOr(result, "error", "创建聊天失败")));
        }
        Json chat = result["chat"];
        tools::savePendingKnowledgeBasePath(deps_.chats, str(chat, "id"), pending,
                                            [done, chat] { done(Json{{"success", true}, {"chat", chat}}); });
      });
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
  auto finish = [done](Json result) {
    if (!succeeded(result)) {
      useChatLog().error("[useChat] 更新聊天异常:", textOr(result, "error", "更新聊天失败"));
      return done(failure(textOr(result, "error", "更新聊天失败")));
    }
    done(Json{{"success", true}});
  };
  deps_.chatData.updateChat(id, kept, [this, id, cleared, finish](storage::Result<Json> result_r) {
    Json result = unwrap(std::move(result_r));
    if (!succeeded(result) || cleared.empty()) return finish(std::move(result));
    deps_.chats.updateChat(id, cleared, [finish](storage::Result<int> r) {
      finish(r ? Json{{"success", true}} : failure(r.message()));
    });
  });
}

void ChatEngine::chatExists(const std::string& id, ResultCallback done) {
  deps_.chatData.chatExists(id, [done](storage::Result<Json> r_r) {
    Json r = unwrap(std::move(r_r));
    if (!succeeded(r)) useChatLog().error("[useChat] 检查聊天存在异常:", textOr(r, "error", ""));
    done(std::move(r));
  });
}

void ChatEngine::getChatInfo(const std::string& id, ResultCallback done) {
  deps_.chatData.getChatInfo(id, [done](storage::Result<Json> r_r) {
    Json r = unwrap(std::move(r_r));
    if (!succeeded(r)) useChatLog().error("[useChat] 获取聊天信息异常:", textOr(r, "error", ""));
    done(std::move(r));
  });
}

void ChatEngine::findNextActiveChat(const std::string& id, ResultCallback done) {
  deps_.chatData.findNextActiveChat(id, [done](storage::Result<Json> r_r) {
    Json r = unwrap(std::move(r_r));
    if (!succeeded(r)) useChatLog().error("[useChat] 查找下一个激活聊天异常:", textOr(r, "error", ""));
    done(std::move(r));
  });
}

void ChatEngine::deleteChatAndFindNext(const std::string& id, ResultCallback done) {
  deleteChat(id, [this, id, done](Json deleted) {
    if (!succeeded(deleted)) {
      useChatLog().error("[useChat] 删除聊天并查找下一个激活聊天失败:", textOr(deleted, "error", "删除聊天失败"));
      return done(failure(textOr(deleted, "error", "删除聊天失败")));
    }
    deps_.chatData.findNextActiveChat(id, [this, id, deleted, done](storage::Result<Json> next_r) {
    Json next = unwrap(std::move(next_r));
      if (!succeeded(next)) {
        useChatLog().error("[useChat] 删除聊天并查找下一个激活聊天失败:", textOr(next, "error", "查找下一个激活聊天失败"));
        return done(failure(textOr(next, "error", "查找下一个激活聊天失败")));
      }
      Json result{{"success", true},
                  {"deletedChatId", id},
                  {"undoToken", deleted["undoToken"]},
                  {"nextActiveChatId", next["nextActiveChatId"]}};
      if (!next.contains("nextActiveChat")) return done(std::move(result));
      result["nextActiveChat"] = next["nextActiveChat"];
      deps_.messageData.getChatMessages(str(next, "nextActiveChatId"), [result, done](storage::Result<Json> msgs_r) mutable {
    Json msgs = unwrap(std::move(msgs_r));
        result["nextActiveMessages"] = succeeded(msgs) ? msgs["messages"] : Json::array();
        done(std::move(result));
      });
    });
  });
}

void ChatEngine::exportChatHistory(ResultCallback done) {
  deps_.chatData.loadAllChats([this, done](storage::Result<Json> all_r) {
    Json all = unwrap(std::move(all_r));
    if (!succeeded(all)) {
      useChatLog().error("[useChat] 导出聊天历史失败:", textOr(all, "error", "获取聊天列表失败"));
      return done(failure(textOr(all, "error", "获取聊天列表失败")));
    }
    auto chats = std::make_shared<Json>(all["chats"]);
    auto data = std::make_shared<Json>(Json::array());
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [this, chats, data, done, step](std::size_t i) {
      if (i >= chats->size()) {
        done(Json{{"success", true}, {"data", *data}});
        *step = nullptr;
        return;
      }
      Json chat = (*chats)[i];
      deps_.messageData.getChatMessages(str(chat, "id"), [chat, data, step, i](storage::Result<Json> msgs_r) mutable {
    Json msgs = unwrap(std::move(msgs_r));
        chat["messages"] = succeeded(msgs) ? msgs["messages"] : Json::array();
        data->push_back(std::move(chat));
        (*step)(i + 1);
      });
    };
    (*step)(0);
  });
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
  deps_.chats.getChatById(chatId, [answer, done](storage::Result<std::optional<Json>> r) {
    if (!r) return done(failure(r.message().empty() ? "会话配置无效" : r.message()));
    if (!r.value()) return done(failure("会话不存在"));
    answer(&*r.value());
  });
}

// ---- Title summaries ----

std::optional<SummaryConfig> ChatEngine::resolveSummaryConfig(const providers::ModelClientConfig& run,
                                                              const std::optional<SummaryConfig>& given) const {
  if (given) return given;
  Json settings = deps_.settings();
  if (!settings.value("enableAiSummary", false)) return std::nullopt;
  SummaryConfig c;
  std::string summaryModel = storage::trimText(str(settings, "summaryModel"));
  std::string summaryProvider = storage::trimText(str(settings, "summaryProvider"));
  if (settings.value("enableSeparateSummaryModel", false) && !summaryModel.empty() && !summaryProvider.empty()) {
    c.provider = summaryProvider;
    c.model = summaryModel;
    auto record = deps_.providers ? deps_.providers(c.provider) : std::nullopt;
    c.apiKey = optionalText(settings, "summaryApiKey");
    if (!c.apiKey && record) c.apiKey = record->apiKey;
    c.baseURL = optionalText(settings, "summaryBaseURL");
    if (!c.baseURL && record) c.baseURL = providers::getEffectiveBaseUrl(&*record);
    return c;
  }
  c.provider = run.provider;
  c.model = run.model;
  auto record = deps_.providers ? deps_.providers(c.provider) : std::nullopt;
  c.apiKey = run.apiKey;
  if (!c.apiKey && record) c.apiKey = record->apiKey;
  c.baseURL = run.baseURL;
  if (!c.baseURL && record) c.baseURL = providers::getEffectiveBaseUrl(&*record);
  return c;
}

SummaryConfig fillSummaryConfig(std::optional<SummaryConfig> given, const Json& settings, const ProviderLookup& lookup) {
  SummaryConfig c = given ? *given : SummaryConfig{};
  const bool separate = settings.value("enableSeparateSummaryModel", false);
  auto setting = [&](const char* k) { return storage::trimText(str(settings, k)); };
  auto pick = [](std::initializer_list<std::string> values, const char* fallback) {
    for (const auto& v : values)
      if (!v.empty()) return v;
    return std::string(fallback);
  };
  if (c.provider.empty())
    c.provider = separate ? pick({setting("summaryProvider"), setting("currentProvider")}, kDefaultProvider)
                          : pick({setting("currentProvider"), setting("summaryProvider")}, kDefaultProvider);
  if (c.model.empty())
    c.model = separate ? pick({setting("summaryModel"), setting("currentModel")}, kDefaultModel)
                       : pick({setting("currentModel"), setting("summaryModel")}, kDefaultModel);
  auto record = lookup ? lookup(c.provider) : std::nullopt;
  if (!c.apiKey) {
    if (separate) c.apiKey = optionalText(settings, "summaryApiKey");
    if (!c.apiKey && record) c.apiKey = record->apiKey;
  }
  if (!c.baseURL) {
    if (separate) c.baseURL = optionalText(settings, "summaryBaseURL");
    if (!c.baseURL && record) c.baseURL = providers::getEffectiveBaseUrl(&*record);
  }
  return c;
}

void ChatEngine::requestTitleSummary(const std::string& chatId, std::optional<SummaryConfig> config) {
  summarizeConversation(chatId, std::move(config), [](Json result) {
    if (!succeeded(result)) summaryLog().error("异步会话总结失败:", textOr(result, "error", ""));
  });
}

void ChatEngine::summarizeConversation(const std::string& chatId, std::optional<SummaryConfig> given,
                                       ResultCallback done) {
  summaryLog().info("开始会话总结:", chatId);
  auto skip = [done](const std::string& reason) {
    summaryLog().debug("跳过总结:", reason);
    done(Json{{"success", true}, {"skipped", true}, {"reason", reason}});
  };
  auto fail = [done](const std::string& text) { done(failure(text)); };
  auto stored = [done](const std::string& title) { done(Json{{"success", true}, {"title", title}}); };
  Json settings = deps_.settings();
  if (!settings.value("enableAiSummary", false)) {
    deps_.loop.post([skip] { skip("会话自动总结功能未开启"); });
    return;
  }
  deps_.chatData.getChat(chatId, [this, chatId, given, settings, skip, fail, stored](storage::Result<Json> chatResult_r) {
    Json chatResult = unwrap(std::move(chatResult_r));
    if (!succeeded(chatResult)) {
      std::string e = textOr(chatResult, "error", "获取会话信息失败");
      return skip(e.rfind("聊天不存在", 0) == 0 ? "会话不存在" : e);
    }
    const Json& chat = chatResult["chat"];
    if (!storage::isBlank(str(chat, "short"))) return skip("会话已有标题");
    if (chat.value("messageCount", 0) < 2) return skip("消息数量不足，需要至少2条消息");

    SummaryConfig config;
    try {
      config = fillSummaryConfig(given, settings, deps_.providers);
    } catch (const std::exception& e) {
      summaryLog().error("获取模型配置失败:", e);
      return fail(e.what());
    }
    deps_.messageData.getChatMessages(chatId, [this, chatId, config, skip, fail, stored](storage::Result<Json> msgs_r) {
    Json msgs = unwrap(std::move(msgs_r));
      if (!succeeded(msgs) || !msgs["messages"].is_array() || msgs["messages"].empty())
        return fail(textOr(msgs, "error", "没有找到消息"));
      std::vector<Json> list(msgs["messages"].begin(), msgs["messages"].end());
      providers::ModelRequest request;
      request.system = std::string(kTitleSystemPrompt);
      request.messages.push_back({"user", {providers::ModelPart::makeText(titleTranscript(list))}});
      request.temperature = kTitleTemperature;
      request.schema = titleSchema();
      request.providerOptions = titleProviderOptions(config.provider, config.model);
      providers::ModelClientConfig mc;
      mc.provider = config.provider;
      mc.model = config.model;
      mc.apiKey = config.apiKey;
      mc.baseURL = config.baseURL;
      std::weak_ptr<bool> alive = alive_;
      deps_.generate(mc, std::move(request), [this, alive, chatId, skip, fail, stored](providers::GenerateOutcome out) {
        if (!alive.lock()) return;
        if (!out.result) {
          std::string e = out.error ? errorTextOf(*out.error) : "生成标题失败";
          summaryLog().error("生成标题失败:", e);
          return fail(e);
        }
        Json object = out.result->object ? *out.result->object : Json();
        auto check = checkTitleObject(object);
        if (!check.title) {
          summaryLog().error("生成标题失败:", check.error);
          return fail(check.error);
        }
        std::string title = cleanTitle(*check.title);
        if (title.empty()) return fail("生成的标题为空");
        // Read again: a title the user typed meanwhile wins.
        deps_.chatData.getChat(chatId, [this, chatId, title, skip, fail, stored](storage::Result<Json> again_r) {
    Json again = unwrap(std::move(again_r));
          if (succeeded(again) && !storage::isBlank(str(again["chat"], "short"))) return skip("会话已有标题");
          deps_.chatData.updateChat(chatId, Json{{"short", title}}, [title, fail, stored](storage::Result<Json> updated_r) {
    Json updated = unwrap(std::move(updated_r));
            if (!succeeded(updated)) return fail(textOr(updated, "error", "更新会话标题失败"));
            // The title is model output: its size goes to the log, not its text.
            summaryLog().info("会话总结完成:", std::to_string(title.size()) + " bytes");
            stored(title);
          });
        });
      });
    });
  });
}

}  // namespace zv::engine
