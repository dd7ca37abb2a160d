#include "storage/repository.hpp"

#include <sqlite3.h>

#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv::storage {

namespace {

const log::Logger logger;  // the repository's lines carry their tag in the text

Executor defaultExecutor(Loop& loop) {
  return [&loop](std::function<void()> job) { loop.post(std::move(job)); };
}

Query chatRange(const std::string& chatId) {
  return Query::on("[chatId+timestamp]").between(Json::array({chatId, minKey()}), Json::array({chatId, maxKey()}));
}

// Position of a message in the [chatId+timestamp] index, or null when it is not in it.
Json indexKeyOf(const Json& fields, const Json& id) {
  if (!fields.is_object()) return Json();
  auto chat = fields.find("chatId");
  auto ts = fields.find("timestamp");
  if (chat == fields.end() || ts == fields.end() || !isValidKey(*chat) || !isValidKey(*ts)) return Json();
  return Json::array({*ts, id});
}

Json chatIdOf(const Json& fields) {
  if (!fields.is_object()) return Json();
  auto chat = fields.find("chatId");
  return chat != fields.end() && isValidKey(*chat) ? *chat : Json();
}

template <class T>
void runCall(Loop& loop, Executor& executor, std::function<T()> job, int timeoutMs, std::string message,
             Callback<T> done) {
  withTimeout<T>(
      loop,
      // Called once: the job (which may hold a long message) moves on instead of being copied.
      [&executor, job = std::move(job)](Callback<T> k) mutable {
        executor([job = std::move(job), k = std::move(k)] { k(capture<T>(job)); });
      },
      timeoutMs, std::move(message), std::move(done));
}

}  // namespace

// ---- ChatRepository ----

ChatRepository::ChatRepository(ObjectStore& store, Executor executor)
    : store_(store), executor_(executor ? std::move(executor) : defaultExecutor(store.loop())) {
  writeListener_ = store_.onWrite([this](const Change& c) { applyWrite(c); }, [this] { stats_.clear(); });
}

ChatRepository::~ChatRepository() {
  flushDeferredStats();
  store_.removeListener(writeListener_);
}

void ChatRepository::setExecutor(Executor executor) {
  executor_ = executor ? std::move(executor) : defaultExecutor(store_.loop());
}

template <class T>
void ChatRepository::call(std::function<T()> job, int timeoutMs, std::string message, Callback<T> done) {
  runCall<T>(store_.loop(), executor_, std::move(job), timeoutMs, std::move(message), std::move(done));
}

void ChatRepository::createNewChat(NewChat args, Callback<Json> done) {
  std::string id = args.id ? *args.id : newUuid();
  std::int64_t time = args.time ? *args.time : nowMs();
  Json chat = Json::object();
  chat["id"] = id;
  chat["short"] = args.title;
  chat["time"] = time;
  chat["updated"] = nowMs();
  chat["lastMsgPreview"] = args.title.empty() ? std::string("新的对话") : args.title;
  chat["lastMsgTime"] = time;
  chat["messageCount"] = 0;
  if (args.historyMsgCount) chat["historyMsgCount"] = *args.historyMsgCount;
  if (args.systemPrompt) chat["systemPrompt"] = *args.systemPrompt;
  if (args.model) chat["model"] = *args.model;
  if (args.provider) chat["provider"] = *args.provider;
  chat["reasoningStrength"] = args.reasoningStrength ? *args.reasoningStrength : std::string("default");
  call<Json>(
      [this, chat]() -> Json {
        store_.table(tables::chats).put(chat);
        return chat;
      },
      10000, "创建聊天 " + id + " 超时", std::move(done));
}

void ChatRepository::getChatById(const std::string& id, Callback<std::optional<Json>> done) {
  call<std::optional<Json>>([this, id] { return store_.table(tables::chats).get(id); }, 8000,
                            "获取聊天 " + id + " 超时", std::move(done));
}

void ChatRepository::getAllChats(Callback<std::vector<Json>> done) {
  call<std::vector<Json>>([this] { return store_.table(tables::chats).toArray(Query::on("updated").reversed()); },
                          15000, "获取全部聊天超时", std::move(done));
}

void ChatRepository::updateChat(const std::string& id, Json changes, Callback<int> done) {
  call<int>(
      [this, id, changes = std::move(changes)]() mutable {
        changes["updated"] = nowMs();
        return store_.table(tables::chats).update(id, changes);
      },
      10000, "更新聊天 " + id + " 超时", std::move(done));
}

void ChatRepository::deleteChat(const std::string& id, Callback<Done> done) {
  call<Done>(
      [this, id] {
        store_.table(tables::chats).remove(id);
        return Done{};
      },
      10000, "删除聊天 " + id + " 超时", std::move(done));
}

std::int64_t ChatRepository::countMessages(const std::string& chatId) {
  return static_cast<std::int64_t>(store_.table(tables::messages).count(Query::on("chatId").equals(chatId)));
}

std::optional<Json> ChatRepository::latestMessage(const std::string& chatId) {
  return store_.table(tables::messages).last(chatRange(chatId));
}

ChatRepository::Stats& ChatRepository::stats(const std::string& chatId) {
  auto it = stats_.find(chatId);
  if (it == stats_.end()) {
    Stats s;
    s.count = countMessages(chatId);
    it = stats_.emplace(chatId, std::move(s)).first;
  }
  Stats& s = it->second;
  if (!s.latestKnown) {
    auto latest = latestMessage(chatId);
    if (latest) {
      s.latestKey = Json::array({(*latest)["timestamp"], (*latest)["id"]});
      s.preview = chatPreview(latest->value("content", Json()));
      s.lastTime = (*latest)["timestamp"];
    } else {
      s.latestKey = Json();
      s.preview.clear();
      s.lastTime = Json();
    }
    s.latestKnown = true;
  }
  return s;
}

// Keeps the cached statistics in step with every message write, wherever it comes from.
void ChatRepository::applyWrite(const Change& c) {
  if (c.table->name != tables::messages || stats_.empty()) return;
  if (c.cleared) {
    stats_.clear();
    return;
  }
  Json oldChat = chatIdOf(c.before);
  Json oldKey = indexKeyOf(c.before, c.key);
  Json newChat = c.after ? chatIdOf(*c.after) : Json();
  Json newKey = c.after ? indexKeyOf(*c.after, c.key) : Json();
  auto entry = [&](const Json& chat) -> Stats* {
    if (!chat.is_string()) return nullptr;
    auto it = stats_.find(chat.get<std::string>());
    return it == stats_.end() ? nullptr : &it->second;
  };
  // The common case while an answer streams in: the latest message is rewritten in place.
  if (!oldChat.is_null() && oldChat == newChat && !oldKey.is_null() && oldKey == newKey) {
    if (Stats* s = entry(newChat); s && s->latestKnown && s->latestKey == newKey) {
      s->preview = chatPreview(c.after->value("content", Json()));
      s->lastTime = (*c.after)["timestamp"];
    }
    return;
  }
  if (Stats* s = entry(oldChat)) {
    --s->count;
    if (!oldKey.is_null() && s->latestKnown && s->latestKey == oldKey) s->latestKnown = false;
  }
  if (Stats* s = entry(newChat)) {
    ++s->count;
    if (!newKey.is_null() && s->latestKnown && (s->latestKey.is_null() || s->latestKey < newKey)) {
      s->latestKey = newKey;
      s->preview = chatPreview(c.after->value("content", Json()));
      s->lastTime = (*c.after)["timestamp"];
    }
  }
  // A chat id that is not a string (never written by this program) is left to a recount.
  if ((!oldChat.is_null() && !oldChat.is_string()) || (!newChat.is_null() && !newChat.is_string())) stats_.clear();
}

void ChatRepository::writeStats(const std::string& chatId, std::int64_t count, const std::string& preview,
                                const Json& lastTime) {
  Json changes = {{"messageCount", count}, {"lastMsgPreview", preview}};
  changes["lastMsgTime"] = lastTime.is_null() ? absent() : lastTime;
  changes["updated"] = nowMs();
  store_.table(tables::chats).update(chatId, changes);
}

void ChatRepository::refreshStatsNow(const std::string& chatId) {
  Stats& s = stats(chatId);
  Stats copy = s;  // writing the chat does not touch messages, but keep it simple and safe
  writeStats(chatId, copy.count, copy.preview, copy.lastTime);
  throttles_[chatId].lastWrite = std::chrono::steady_clock::now();
}

void ChatRepository::refreshAfterRewrite(const Json& before, const Json& after) {
  Json oldChat = chatIdOf(before);
  Json newChat = chatIdOf(after);
  if (oldChat.is_string()) {
    const std::string& chatId = oldChat.get_ref<const std::string&>();
    // An update never changes the record's key; `before` may hold only the indexed fields.
    Json id = after.value("id", Json());
    Json key = indexKeyOf(after, id);
    bool inPlace = oldChat == newChat && !key.is_null() && indexKeyOf(before, id) == key;
    auto status = after.find("status");
    bool streaming = status != after.end() && status->is_string() && isActiveMessageStatus(status->get_ref<const std::string&>());
    Stats& s = stats(chatId);
    if (inPlace && streaming && s.latestKnown && s.latestKey == key) {
      Throttle& t = throttles_[chatId];
      auto since = std::chrono::steady_clock::now() - t.lastWrite;
      if (t.timer) return;  // the due refresh will carry this write too
      if (since >= kStreamingStatsInterval) {
        refreshStatsNow(chatId);
        return;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStreamingStatsInterval - since) +
                  std::chrono::milliseconds(1);
      t.timer = store_.loop().after(wait, [this, chatId] {
        throttles_[chatId].timer = 0;
        writeDeferred(chatId);
      });
      return;
    }
    refreshStatsNow(chatId);
  }
  if (newChat.is_string() && newChat != oldChat) refreshStatsNow(newChat.get<std::string>());
}

void ChatRepository::writeDeferred(const std::string& chatId) {
  try {
    store_.transaction([&] { refreshStatsNow(chatId); });
  } catch (const std::exception& e) {
    logger.error("更新聊天 " + chatId + " 的统计信息失败:", e);
  }
}

void ChatRepository::flushDeferredStats() {
  for (auto& [chatId, t] : throttles_) {
    if (!t.timer) continue;
    store_.loop().cancel(t.timer);
    t.timer = 0;
    writeDeferred(chatId);
  }
}

void ChatRepository::updateMessageStats(const std::string& chatId, StatsValues given, Callback<Done> done) {
  struct State {
    StatsValues values;
    int waiting = 0;
    std::optional<Error> error;
    Callback<Done> done;
  };
  auto state = std::make_shared<State>();
  state->values = std::move(given);
  state->done = std::move(done);
  auto finish = [this, chatId, state] {
    if (state->error) {
      state->done(*state->error);
      return;
    }
    std::int64_t count = state->values.count.value_or(0);
    std::string preview = state->values.preview.value_or("");
    Json lastTime = state->values.lastTime.value_or(Json());
    call<Done>(
        [this, chatId, count, preview, lastTime] {
          writeStats(chatId, count, preview, lastTime);
          return Done{};
        },
        10000, "更新聊天 " + chatId + " 的统计信息超时", state->done);
  };
  bool needCount = !state->values.count;
  bool needLatest = !state->values.preview || !state->values.lastTime;
  if (!needCount && !needLatest) {
    finish();
    return;
  }
  state->waiting = (needCount ? 1 : 0) + (needLatest ? 1 : 0);
  auto arrive = [state, finish](std::optional<Error> error) {
    if (error && !state->error) state->error = std::move(error);
    if (--state->waiting == 0) finish();
  };
  if (needCount) {
    call<std::int64_t>([this, chatId] { return stats(chatId).count; }, 10000, "统计聊天 " + chatId + " 消息数量超时",
                       [state, arrive](Result<std::int64_t> r) {
                         if (r) state->values.count = r.value();
                         arrive(r ? std::nullopt : std::optional<Error>(r.error()));
                       });
  }
  if (needLatest) {
    call<Json>(
        [this, chatId] {
          Stats& s = stats(chatId);
          return Json{{"preview", s.preview}, {"lastTime", s.lastTime}};
        },
        10000, "读取聊天 " + chatId + " 最新消息超时",
        [state, arrive](Result<Json> r) {
          if (r) {
            state->values.preview = r.value()["preview"].get<std::string>();
            state->values.lastTime = r.value()["lastTime"];
          }
          arrive(r ? std::nullopt : std::optional<Error>(r.error()));
        });
  }
}

// ---- MessageRepository ----

MessageRepository::MessageRepository(ObjectStore& store, ChatRepository& chats, Executor executor)
    : store_(store), chats_(chats), executor_(executor ? std::move(executor) : chats.executor()), streamed_(store) {
  // Any other write of a message that waits to be settled has the last word.
  writeListener_ = store_.onWrite(
      [this](const Change& c) {
        if (settling_ || unsettled_.empty() || c.table->name != tables::messages || !c.key.is_string()) return;
        unsettled_.erase(c.key.get<std::string>());
      },
      [] {});
}

MessageRepository::~MessageRepository() {
  if (settleTimer_) store_.loop().cancel(settleTimer_);
  store_.removeListener(writeListener_);
}

void MessageRepository::settleMessage(const std::string& id, const Json& changes) {
  Json& pending = unsettled_[id];
  if (!pending.is_object()) pending = Json::object();
  for (auto it = changes.begin(); it != changes.end(); ++it) pending[it.key()] = it.value();
  if (trySettle(id)) return;
  std::optional<Json> stored;
  try {
    stored = store_.table(tables::messages).get(id);
  } catch (const std::exception& e) {
    logger.error("[MessageDatabase] cannot read message " + id + ":", e);
  }
  if (!stored) {
    unsettled_.erase(id);
    return;
  }
  for (auto it = pending.begin(); it != pending.end(); ++it) (*stored)[it.key()] = it.value();
  store_.announce(tables::messages, Json(id), std::make_shared<const Json>(std::move(*stored)));
  scheduleSettleRetry();
}

bool MessageRepository::trySettle(const std::string& id) {
  auto it = unsettled_.find(id);
  if (it == unsettled_.end()) return true;
  settling_ = true;
  try {
    auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
    store_.transaction([&] {
      Json changes = it->second;
      streamed_.takeAlong(id, changes);  // streamed text not in the message yet stays
      store_.table(tables::messages).updateReturning(id, std::move(changes), refresh);
    });
    settling_ = false;
  } catch (const std::exception& e) {
    settling_ = false;
    logger.error("[MessageDatabase] the closing state of message " + id + " is not stored yet:", e);
    return false;
  }
  unsettled_.erase(id);  // stored, or the message is gone
  return true;
}

void MessageRepository::scheduleSettleRetry() {
  if (settleTimer_ || unsettled_.empty()) return;
  settleTimer_ = store_.loop().after(kSettleRetryInterval, [this] {
    settleTimer_ = 0;
    std::vector<std::string> ids;
    for (const auto& [id, changes] : unsettled_) ids.push_back(id);
    for (const auto& id : ids) trySettle(id);
    scheduleSettleRetry();
  });
}

template <class T>
void MessageRepository::call(std::function<T()> job, int timeoutMs, std::string message, Callback<T> done) {
  runCall<T>(store_.loop(), executor_, std::move(job), timeoutMs, std::move(message), std::move(done));
}

std::string MessageRepository::generateShortText(const Json& content) { return storage::generateShortText(content); }

void MessageRepository::addMessage(Json message, Callback<Json> done) {
  Json idValue = message.value("id", Json());
  std::string id = idValue.is_string() ? idValue.get<std::string>() : idValue.dump();
  call<Json>(
      [this, message = std::move(message)]() mutable {
        return store_.transaction([&] {
          Json chatId = message.value("chatId", Json());
          Json key = store_.table(tables::messages).put(std::move(message));
          if (chatId.is_string()) chats_.refreshStatsNow(chatId.get<std::string>());
          return key;
        });
      },
      10000, "添加消息 " + id + " 超时", std::move(done));
}

void MessageRepository::getMessage(const std::string& id, Callback<std::optional<Json>> done) {
  call<std::optional<Json>>([this, id] { return store_.table(tables::messages).get(id); }, 8000,
                            "获取消息 " + id + " 超时", std::move(done));
}

void MessageRepository::getChatMessages(const std::string& chatId, Callback<std::vector<Json>> done) {
  // The index already yields timestamp order with equal timestamps by id.
  call<std::vector<Json>>([this, chatId] { return store_.table(tables::messages).toArray(chatRange(chatId)); }, 20000,
                          "获取聊天 " + chatId + " 消息列表超时", std::move(done));
}

void MessageRepository::updateMessage(const std::string& id, Json changes, Callback<bool> done) {
  call<bool>(
      [this, id, changes = std::move(changes)]() mutable {
        auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
        if (!streamed_.streaming(id)) {
          return store_.table(tables::messages).updateReturning(id, std::move(changes), refresh).has_value();
        }
        return store_.transaction([&] {
          streamed_.takeAlong(id, changes);
          return store_.table(tables::messages).updateReturning(id, std::move(changes), refresh).has_value();
        });
      },
      10000, "更新消息 " + id + " 超时", std::move(done));
}

void MessageRepository::appendStreamed(const std::string& id, StreamedPiece piece, Callback<bool> done) {
  call<bool>(
      [this, id, piece = std::move(piece)] {
        auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
        return streamed_.append(id, piece, refresh);
      },
      10000, "更新消息 " + id + " 超时", std::move(done));
}

std::size_t MessageRepository::recoverStreamed() {
  auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
  return streamed_.recover(refresh);
}

void MessageRepository::deleteMessage(const std::string& id, Callback<Done> done) {
  call<Done>(
      [this, id] {
        store_.transaction([&] {
          auto table = store_.table(tables::messages);
          auto before = table.get(id);
          if (!before) return;
          streamed_.forget(id);
          table.remove(id);
          Json chatId = before->value("chatId", Json());
          if (chatId.is_string()) chats_.refreshStatsNow(chatId.get<std::string>());
        });
        return Done{};
      },
      8000, "删除消息 " + id + " 超时", std::move(done));
}

void MessageRepository::deleteChatMessages(const std::string& chatId, Callback<Done> done) {
  call<Done>(
      [this, chatId] {
        store_.transaction([&] {
          store_.table(tables::messages).removeWhere(Query::on("chatId").equals(chatId));
          // Earlier versions of the chat's turns go with it.
          store_.table(tables::messageVersions).removeWhere(Query::on("chatId").equals(chatId));
        });
        return Done{};
      },
      20000, "删除聊天 " + chatId + " 消息超时",
      [this, chatId, done = std::move(done)](Result<Done> r) {
        if (!r) {
          done(r);
          return;
        }
        chats_.updateMessageStats(chatId, StatsValues{0, std::string(), std::nullopt}, done);
      });
}

void MessageRepository::deleteChatWithMessages(const std::string& chatId, Callback<Done> done) {
  call<Done>(
      [this, chatId] {
        store_.transaction([&] {
          store_.table(tables::messages).removeWhere(Query::on("chatId").equals(chatId));
          store_.table(tables::messageVersions).removeWhere(Query::on("chatId").equals(chatId));
          store_.table(tables::chats).remove(chatId);
        });
        return Done{};
      },
      20000, "删除聊天 " + chatId + " 及其消息超时", std::move(done));
}

std::size_t MessageRepository::removeOrphanMessages() {
  // Indexed fields live in columns named x_<field> (see object_store.hpp).
  auto orphansOf = [this](const char* table) {
    std::vector<Json> keys;
    sql::Statement st(store_.db(), std::string("SELECT m.pk FROM ") + table +
                                       " AS m WHERE m.x_chatId IS NOT NULL AND "
                                       "NOT EXISTS (SELECT 1 FROM zv_chats AS c WHERE c.pk = m.x_chatId)");
    while (st.step()) keys.push_back(st.columnType(0) == SQLITE_INTEGER ? Json(st.getInt(0)) : Json(st.getText(0)));
    return keys;
  };
  std::vector<Json> messages = orphansOf(tables::messages);
  std::vector<Json> versions = orphansOf(tables::messageVersions);
  if (messages.empty() && versions.empty()) return 0;
  store_.transaction([&] {
    store_.table(tables::messages).removeMany(messages);
    store_.table(tables::messageVersions).removeMany(versions);
  });
  logger.warn("[MessageDatabase] removed " + std::to_string(messages.size() + versions.size()) +
              " messages whose conversation no longer exists");
  return messages.size() + versions.size();
}

Json MessageRepository::buildStoredMessage(const std::string& chatId, const Json& m) {
  Json out = Json::object();
  auto copy = [&](const char* f) {
    auto it = m.find(f);
    if (it != m.end()) out[f] = *it;
  };
  copy("id");
  out["chatId"] = chatId;
  copy("content");
  auto shortIt = m.find("short");
  out["short"] = shortIt != m.end() ? *shortIt : Json(generateShortText(m.value("content", Json())));
  copy("role");
  copy("model");
  copy("provider");
  copy("status");
  auto ts = m.find("timestamp");
  bool noTime = ts == m.end() || ts->is_null() || (ts->is_number() && ts->get<double>() == 0);
  out["timestamp"] = noTime ? Json(nowMs()) : *ts;
  for (const char* f : {"thinkContent", "usage", "raw", "messages", "toolInvocation", "version"}) copy(f);
  auto status = m.find("status");
  if (status != m.end() && *status == "error") {
    auto err = m.find("errorMsg");
    out["errorMsg"] = err != m.end() ? *err : Json("Unknown error");
  }
  return out;
}

void MessageRepository::createMessageFromObject(const std::string& chatId, const Json& message, Callback<Json> done) {
  addMessage(buildStoredMessage(chatId, message), std::move(done));
}

void MessageRepository::createWithResult(const std::string& chatId, Json message, const char* logText,
                                         const char* fallback, Callback<Json> done) {
  Json built = message;
  createMessageFromObject(chatId, message,
                          [built, logText, fallback, done = std::move(done)](Result<Json> r) {
                            if (r) {
                              done(Json{{"success", true}, {"message", built}});
                              return;
                            }
                            logger.error(logText, r.message());
                            done(Json{{"success", false},
                                      {"error", r.message().empty() ? std::string(fallback) : r.message()}});
                          });
}

void MessageRepository::createUserMessage(const std::string& chatId, Json content, Callback<Json> done) {
  Json m = {{"id", newUuid()}, {"content", std::move(content)}, {"role", "user"}, {"status", "completed"},
            {"timestamp", nowMs()}};
  createWithResult(chatId, std::move(m), "[MessageDatabase] 创建用户消息失败:", "创建用户消息失败", std::move(done));
}

void MessageRepository::createAssistantMessage(const std::string& chatId, std::optional<std::string> model,
                                               std::optional<std::string> provider, Callback<Json> done) {
  Json m = {{"id", newUuid()}, {"content", ""}, {"role", "assistant"}, {"status", "waiting"}, {"timestamp", nowMs()}};
  if (model) m["model"] = *model;
  if (provider) m["provider"] = *provider;
  createWithResult(chatId, std::move(m), "[MessageDatabase] 创建助手消息失败:", "创建助手消息失败", std::move(done));
}

}  // namespace zv::storage
