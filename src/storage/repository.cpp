/*
 * Implements the chat and message repositories over the object store. ChatRepository keeps
 * per-chat statistics (count, latest index key, preview, last time) in a cache that is filled
 * lazily by a recount and then kept current by a write listener on the messages table; a refresh
 * copies those values into the chat row, throttled while an answer streams. MessageRepository
 * makes each message write inside a store transaction and calls refreshStatsNow or
 * refreshAfterRewrite, so the chat row changes commit with the message, while streamed pieces go
 * through StreamAppends. Closing changes that cannot be stored wait in unsettled_, are announced
 * as if stored and are retried by a timer. Store exceptions become Result errors through capture.
 */
#include "storage/repository.hpp"

#include <sqlite3.h>

#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace zv::storage {

namespace {

const log::Logger logger;  // the repository's lines carry their tag in the text

// The index key is [chatId, timestamp], so bounding the second part by minKey and maxKey selects
// every message of one chat in timestamp order; getChatMessages and latestMessage both rely on
// that order.
Query chatRange(const std::string& chatId) {
  return Query::on("[chatId+timestamp]").between(Json::array({chatId, minKey()}), Json::array({chatId, maxKey()}));
}

// Position of a message in the [chatId+timestamp] index, or null when it is not in it.
Json indexKeyOf(const Json& fields, const Json& id) {
  // Anything but an object yields null, which callers read as "not in the index".
  if (!fields.is_object()) return Json();
  auto chat = fields.find("chatId");
  auto ts = fields.find("timestamp");
  // Both fields must be valid keys, because the index has no entry for a record without them. The
  // returned [timestamp, id] has the same shape as Stats::latestKey, so the two compare directly:
  // {chatId: "c1", timestamp: 5} with id "m2" gives [5, "m2"].
  if (chat == fields.end() || ts == fields.end() || !isValidKey(*chat) || !isValidKey(*ts)) return Json();
  return Json::array({*ts, id});
}

// A valid key that is not a string still comes back here, and applyWrite answers that case by
// clearing the cache.
Json chatIdOf(const Json& fields) {
  if (!fields.is_object()) return Json();
  auto chat = fields.find("chatId");
  return chat != fields.end() && isValidKey(*chat) ? *chat : Json();
}

}  // namespace

// ---- ChatRepository ----

ChatRepository::ChatRepository(ObjectStore& store) : store_(store) {
  // The second callback drops the whole cache, which stats() rebuilds on demand. Because the
  // listener is attached to the store, writes made by any code through this store keep the cache
  // right.
  writeListener_ = store_.onWrite([this](const Change& c) { applyWrite(c); }, [this] { stats_.clear(); });
}

// Pending throttled refreshes are written before the listener is removed, so each chat row ends
// with its final statistics.
ChatRepository::~ChatRepository() {
  flushDeferredStats();
  store_.removeListener(writeListener_);
}

Result<Json> ChatRepository::createNewChat(NewChat args) {
  std::string id = args.id ? *args.id : newUuid();
  std::int64_t time = args.time ? *args.time : nowMs();
  Json chat = Json::object();
  chat["id"] = id;
  chat["short"] = args.title;
  chat["time"] = time;
  chat["updated"] = nowMs();
  // An untitled chat gets "新的对话" as its preview. `updated` takes a fresh nowMs, so it can differ
  // from a `time` passed in.
  chat["lastMsgPreview"] = args.title.empty() ? std::string("新的对话") : args.title;
  chat["lastMsgTime"] = time;
  chat["messageCount"] = 0;
  if (args.historyMsgCount) chat["historyMsgCount"] = *args.historyMsgCount;
  if (args.systemPrompt) chat["systemPrompt"] = *args.systemPrompt;
  if (args.model) chat["model"] = *args.model;
  if (args.provider) chat["provider"] = *args.provider;
  chat["reasoningStrength"] = args.reasoningStrength ? *args.reasoningStrength : std::string("default");
  return capture<Json>([&]() -> Json {
    store_.table(tables::chats).put(chat);
    return chat;
  });
}

Result<std::optional<Json>> ChatRepository::getChatById(const std::string& id) {
  return capture<std::optional<Json>>([&] { return store_.table(tables::chats).get(id); });
}

Result<std::vector<Json>> ChatRepository::getAllChats() {
  // Newest first, read through the `updated` index.
  return capture<std::vector<Json>>([&] { return store_.table(tables::chats).toArray(Query::on("updated").reversed()); });
}

Result<int> ChatRepository::updateChat(const std::string& id, Json changes) {
  return capture<int>([&] {
    // `changes` is taken by value, so stamping `updated` leaves the caller's object untouched.
    changes["updated"] = nowMs();
    return store_.table(tables::chats).update(id, changes);
  });
}

Result<Done> ChatRepository::deleteChat(const std::string& id) {
  return capture<Done>([&] {
    store_.table(tables::chats).remove(id);
    return Done{};
  });
}

std::int64_t ChatRepository::countMessages(const std::string& chatId) {
  return static_cast<std::int64_t>(store_.table(tables::messages).count(Query::on("chatId").equals(chatId)));
}

std::optional<Json> ChatRepository::latestMessage(const std::string& chatId) {
  return store_.table(tables::messages).last(chatRange(chatId));
}

// The entry is filled in two independent steps. The count is recounted only when the entry is
// missing. The latest message is looked up whenever latestKnown is false, which applyWrite sets
// when the latest message moves or is deleted, so only that part is looked up again.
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
      // With no message, the key and the time are null and the preview is empty; writeStats turns
      // the null time into absent().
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
  // With an empty cache there is nothing to keep in step, and the first stats() call recounts
  // anyway.
  if (c.table->name != tables::messages || stats_.empty()) return;
  if (c.cleared) {
    stats_.clear();
    return;
  }
  Json oldChat = chatIdOf(c.before);
  Json oldKey = indexKeyOf(c.before, c.key);
  // A write without `after` (a removal) has a null new chat and key, so only the old chat's entry
  // changes below.
  Json newChat = c.after ? chatIdOf(*c.after) : Json();
  Json newKey = c.after ? indexKeyOf(*c.after, c.key) : Json();
  auto entry = [&](const Json& chat) -> Stats* {
    if (!chat.is_string()) return nullptr;
    auto it = stats_.find(chat.get<std::string>());
    return it == stats_.end() ? nullptr : &it->second;
  };
  // The common case while an answer streams in: the latest message is rewritten in place.
  if (!oldChat.is_null() && oldChat == newChat && !oldKey.is_null() && oldKey == newKey) {
    // The count is unchanged. The preview follows only when this message is the cached latest one.
    if (Stats* s = entry(newChat); s && s->latestKnown && s->latestKey == newKey) {
      s->preview = chatPreview(c.after->value("content", Json()));
      s->lastTime = (*c.after)["timestamp"];
    }
    return;
  }
  // The record left its old chat or its old position: the count drops, and if it was the latest,
  // the next stats() call looks the latest message up again.
  if (Stats* s = entry(oldChat)) {
    --s->count;
    if (!oldKey.is_null() && s->latestKnown && s->latestKey == oldKey) s->latestKnown = false;
  }
  if (Stats* s = entry(newChat)) {
    ++s->count;
    // The new key becomes the latest only when it sorts after the cached key, so a message written
    // with an older timestamp leaves the preview alone. When latestKnown is false, the next
    // stats() lookup decides. Chats that are not cached are recounted on first use.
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
  // A null time is stored as absent() rather than as null.
  changes["lastMsgTime"] = lastTime.is_null() ? absent() : lastTime;
  changes["updated"] = nowMs();
  store_.table(tables::chats).update(chatId, changes);
}

void ChatRepository::refreshStatsNow(const std::string& chatId) {
  Stats& s = stats(chatId);
  Stats copy = s;  // writing the chat does not touch messages, but keep it simple and safe
  writeStats(chatId, copy.count, copy.preview, copy.lastTime);
  // The throttle measures from the last real write, whether it was immediate or deferred.
  throttles_[chatId].lastWrite = std::chrono::steady_clock::now();
}

// Example: message m is the cached latest of c1, its status is "generating", and 100 ms have
// passed since the last write. There is no timer, so one is set for 250 − 100 + 1 = 151 ms. A
// chunk 50 ms later finds the timer set and returns.
void ChatRepository::refreshAfterRewrite(const Json& before, const Json& after) {
  Json oldChat = chatIdOf(before);
  Json newChat = chatIdOf(after);
  if (oldChat.is_string()) {
    const std::string& chatId = oldChat.get_ref<const std::string&>();
    // An update never changes the record's key; `before` may hold only the indexed fields.
    Json id = after.value("id", Json());
    Json key = indexKeyOf(after, id);
    // In place means the same chat and the same index position.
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
      // duration_cast truncates to whole milliseconds; the extra millisecond keeps the timer from
      // firing before the full interval has passed.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStreamingStatsInterval - since) +
                  std::chrono::milliseconds(1);
      // chatId is captured by value because the caller's string may be gone when the timer fires.
      // The timer id is cleared before the write, so later chunks can schedule the next refresh.
      t.timer = store_.loop().after(wait, [this, chatId] {
        throttles_[chatId].timer = 0;
        writeDeferred(chatId);
      });
      return;
    }
    // Any other rewrite of the chat's message refreshes at once, such as a final status, a moved
    // timestamp, or a message that is not the latest.
    refreshStatsNow(chatId);
  }
  // A message moved to another chat refreshes that chat as well.
  if (newChat.is_string() && newChat != oldChat) refreshStatsNow(newChat.get<std::string>());
}

void ChatRepository::writeDeferred(const std::string& chatId) {
  try {
    // The deferred refresh runs outside any message write, so it opens its own transaction. On
    // failure the error is only logged; the cache still holds the values, and the next refresh
    // writes them.
    store_.transaction([&] { refreshStatsNow(chatId); });
  } catch (const std::exception& e) {
    logger.error("更新聊天 " + chatId + " 的统计信息失败:", e);
  }
}

void ChatRepository::flushDeferredStats() {
  for (auto& [chatId, t] : throttles_) {
    if (!t.timer) continue;
    // Each timer is cancelled first so it cannot fire after the write made here.
    store_.loop().cancel(t.timer);
    t.timer = 0;
    writeDeferred(chatId);
  }
}

Result<Done> ChatRepository::updateMessageStats(const std::string& chatId, StatsValues given) {
  return capture<Done>([&] {
    // stats() is consulted only for values not given. For example, deleteChatMessages passes 0 and
    // "" and leaves lastTime to the cache.
    if (!given.count) given.count = stats(chatId).count;
    if (!given.preview || !given.lastTime) {
      Stats& s = stats(chatId);
      if (!given.preview) given.preview = s.preview;
      if (!given.lastTime) given.lastTime = s.lastTime;
    }
    writeStats(chatId, *given.count, *given.preview, *given.lastTime);
    return Done{};
  });
}

// ---- MessageRepository ----

MessageRepository::MessageRepository(ObjectStore& store, ChatRepository& chats)
    : store_(store), chats_(chats), streamed_(store) {
  // Any other write of a message that waits to be settled has the last word.
  writeListener_ = store_.onWrite(
      [this](const Change& c) {
        // settling_ excludes trySettle's own write. Any other write of the message removes its
        // pending changes, so the retry will not overwrite it.
        if (settling_ || unsettled_.empty() || c.table->name != tables::messages || !c.key.is_string()) return;
        unsettled_.erase(c.key.get<std::string>());
      },
      [] {});
}

MessageRepository::~MessageRepository() {
  // The timer callback captures `this`, so it is cancelled before the object goes.
  if (settleTimer_) store_.loop().cancel(settleTimer_);
  store_.removeListener(writeListener_);
}

void MessageRepository::settleMessage(const std::string& id, const Json& changes) {
  Json& pending = unsettled_[id];
  if (!pending.is_object()) pending = Json::object();
  // Changes merge into any pending set, with later keys winning: {status: "error"} followed by
  // {errorMsg: "x"} leaves both pending.
  for (auto it = changes.begin(); it != changes.end(); ++it) pending[it.key()] = it.value();
  if (trySettle(id)) return;
  std::optional<Json> stored;
  try {
    stored = store_.table(tables::messages).get(id);
  } catch (const std::exception& e) {
    logger.error("[MessageDatabase] cannot read message " + id + ":", e);
  }
  // A message that cannot be read, or no longer exists, has nothing to settle, so its pending
  // changes are dropped.
  if (!stored) {
    unsettled_.erase(id);
    return;
  }
  for (auto it = pending.begin(); it != pending.end(); ++it) (*stored)[it.key()] = it.value();
  // Listeners receive the merged record without it being stored, so windows show the settled
  // message while the write waits for a retry.
  store_.announce(tables::messages, Json(id), std::make_shared<const Json>(std::move(*stored)));
  scheduleSettleRetry();
}

bool MessageRepository::trySettle(const std::string& id) {
  auto it = unsettled_.find(id);
  if (it == unsettled_.end()) return true;
  // The flag covers only this method's own write, so the constructor's listener does not drop the
  // entry being stored.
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
    // Returning false keeps the entry for the next retry.
    return false;
  }
  unsettled_.erase(id);  // stored, or the message is gone
  return true;
}

void MessageRepository::scheduleSettleRetry() {
  // A single timer serves every unsettled message. The ids are copied first because trySettle
  // erases entries from unsettled_. The timer reschedules itself only while entries remain.
  if (settleTimer_ || unsettled_.empty()) return;
  settleTimer_ = store_.loop().after(kSettleRetryInterval, [this] {
    settleTimer_ = 0;
    std::vector<std::string> ids;
    for (const auto& [id, changes] : unsettled_) ids.push_back(id);
    for (const auto& id : ids) trySettle(id);
    scheduleSettleRetry();
  });
}

std::string MessageRepository::generateShortText(const Json& content) { return storage::generateShortText(content); }

Result<Json> MessageRepository::addMessage(Json message) {
  return capture<Json>([&] {
    return store_.transaction([&] {
      // chatId is read before the message is moved into put. The refresh commits in the same
      // transaction.
      Json chatId = message.value("chatId", Json());
      Json key = store_.table(tables::messages).put(std::move(message));
      if (chatId.is_string()) chats_.refreshStatsNow(chatId.get<std::string>());
      return key;
    });
  });
}

Result<std::optional<Json>> MessageRepository::getMessage(const std::string& id) {
  return capture<std::optional<Json>>([&] { return store_.table(tables::messages).get(id); });
}

Result<std::vector<Json>> MessageRepository::getChatMessages(const std::string& chatId) {
  // The index already yields timestamp order with equal timestamps by id.
  return capture<std::vector<Json>>([&] { return store_.table(tables::messages).toArray(chatRange(chatId)); });
}

Result<bool> MessageRepository::updateMessage(const std::string& id, Json changes) {
  return capture<bool>([&] {
    auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
    // Without buffered streamed text the update stands alone. Otherwise the buffer is taken along
    // inside a transaction, so it and the rewrite commit together.
    if (!streamed_.streaming(id)) {
      return store_.table(tables::messages).updateReturning(id, std::move(changes), refresh).has_value();
    }
    return store_.transaction([&] {
      streamed_.takeAlong(id, changes);
      return store_.table(tables::messages).updateReturning(id, std::move(changes), refresh).has_value();
    });
  });
}

Result<bool> MessageRepository::appendStreamed(const std::string& id, const StreamedPiece& piece) {
  return capture<bool>([&] {
    auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
    return streamed_.append(id, piece, refresh);
  });
}

std::size_t MessageRepository::recoverStreamed() {
  auto refresh = [this](const Json& before, const Json& after) { chats_.refreshAfterRewrite(before, after); };
  return streamed_.recover(refresh);
}

Result<Done> MessageRepository::deleteMessage(const std::string& id) {
  return capture<Done>([&] {
    store_.transaction([&] {
      auto table = store_.table(tables::messages);
      // The record is read first, both to learn its chat and to make a missing id do nothing. Its
      // streamed buffer is forgotten before it is removed.
      auto before = table.get(id);
      if (!before) return;
      streamed_.forget(id);
      table.remove(id);
      Json chatId = before->value("chatId", Json());
      if (chatId.is_string()) chats_.refreshStatsNow(chatId.get<std::string>());
    });
    return Done{};
  });
}

Result<Done> MessageRepository::deleteChatMessages(const std::string& chatId) {
  auto removed = capture<Done>([&] {
    store_.transaction([&] {
      store_.table(tables::messages).removeWhere(Query::on("chatId").equals(chatId));
      // Earlier versions of the chat's turns go with it.
      store_.table(tables::messageVersions).removeWhere(Query::on("chatId").equals(chatId));
    });
    return Done{};
  });
  // If the removal fails, its error is returned and the statistics are left untouched. The
  // statistics write is a separate call, outside the removal's transaction.
  if (!removed) return removed;
  return chats_.updateMessageStats(chatId, StatsValues{0, std::string(), std::nullopt});
}

Result<Done> MessageRepository::deleteChatWithMessages(const std::string& chatId) {
  // No statistics refresh follows, because the chat row is removed in the same transaction.
  return capture<Done>([&] {
    store_.transaction([&] {
      store_.table(tables::messages).removeWhere(Query::on("chatId").equals(chatId));
      store_.table(tables::messageVersions).removeWhere(Query::on("chatId").equals(chatId));
      store_.table(tables::chats).remove(chatId);
    });
    return Done{};
  });
}

std::size_t MessageRepository::removeOrphanMessages() {
  // Indexed fields live in columns named x_<field> (see object_store.hpp).
  auto orphansOf = [this](const char* table) {
    std::vector<Json> keys;
    // One SQL anti-join per table finds records whose indexed chatId has no chat row; records with
    // no indexed chatId are left alone.
    sql::Statement st(store_.db(), std::string("SELECT m.pk FROM ") + table +
                                       " AS m WHERE m.x_chatId IS NOT NULL AND "
                                       "NOT EXISTS (SELECT 1 FROM zv_chats AS c WHERE c.pk = m.x_chatId)");
    while (st.step()) keys.push_back(st.columnType(0) == SQLITE_INTEGER ? Json(st.getInt(0)) : Json(st.getText(0)));
    return keys;
  };
  std::vector<Json> messages = orphansOf(tables::messages);
  std::vector<Json> versions = orphansOf(tables::messageVersions);
  // With nothing found, no transaction is opened and nothing is logged.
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
  // A `short` that was given is kept as it stands, even if empty or null; only a missing one is
  // generated from the content.
  out["short"] = shortIt != m.end() ? *shortIt : Json(generateShortText(m.value("content", Json())));
  copy("role");
  copy("model");
  copy("provider");
  copy("status");
  auto ts = m.find("timestamp");
  // A missing timestamp, null or the number 0 becomes now; any other value, such as the string
  // "0", is kept.
  bool noTime = ts == m.end() || ts->is_null() || (ts->is_number() && ts->get<double>() == 0);
  out["timestamp"] = noTime ? Json(nowMs()) : *ts;
  for (const char* f : {"thinkContent", "usage", "raw", "messages", "toolInvocation", "version"}) copy(f);
  auto status = m.find("status");
  if (status != m.end() && *status == "error") {
    auto err = m.find("errorMsg");
    // errorMsg is written only for status "error", falling back to "Unknown error".
    out["errorMsg"] = err != m.end() ? *err : Json("Unknown error");
  }
  return out;
}

Result<Json> MessageRepository::createMessageFromObject(const std::string& chatId, const Json& message) {
  return addMessage(buildStoredMessage(chatId, message));
}

Json MessageRepository::createWithResult(const std::string& chatId, const Json& message, const char* logText,
                                         const char* fallback) {
  auto r = createMessageFromObject(chatId, message);
  // On success the input message is returned, not the built record, so fields added by
  // buildStoredMessage, such as `short`, are not in it.
  if (r) return success({{"message", message}});
  logger.error(logText, r.message());
  // An empty error text is replaced by the caller's fallback.
  return Failure(r.message().empty() ? std::string(fallback) : r.message());
}

Json MessageRepository::createUserMessage(const std::string& chatId, Json content) {
  Json m = {{"id", newUuid()}, {"content", std::move(content)}, {"role", "user"}, {"status", "completed"},
            {"timestamp", nowMs()}};
  return createWithResult(chatId, m, "[MessageDatabase] 创建用户消息失败:", "创建用户消息失败");
}

Json MessageRepository::createAssistantMessage(const std::string& chatId, std::optional<std::string> model,
                                               std::optional<std::string> provider) {
  // The answer starts empty in status "waiting", which counts as active, so its streaming rewrites
  // are throttled.
  Json m = {{"id", newUuid()}, {"content", ""}, {"role", "assistant"}, {"status", "waiting"}, {"timestamp", nowMs()}};
  if (model) m["model"] = *model;
  if (provider) m["provider"] = *provider;
  return createWithResult(chatId, m, "[MessageDatabase] 创建助手消息失败:", "创建助手消息失败");
}

}  // namespace zv::storage
