/*
 * Undoable deletion. Each delete copies the removed rows into one trash record under a fresh
 * token, inside a single store transaction, and then arms a loop timer that erases the record when
 * the window ends. `restore` writes the saved rows back with put, and `restoreLeftovers` does the
 * same at start-up for records a previous run never purged. `timers_`, shared by restore, purge
 * and purgeAll, maps each pending token to its timer. Once purge or purgeAll has removed a record,
 * restore finds nothing and returns false.
 */
#include "storage/trash.hpp"

#include <set>
#include <vector>

#include "storage/message_versions.hpp"
#include "storage/object_store.hpp"
#include "storage/repository.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"
#include "util/log.hpp"

namespace zv::storage {

namespace {

const log::Logger logger("Trash");

// A missing field becomes JSON null, so the list keeps one key per record. A non-array yields no
// keys.
std::vector<Json> keysOf(const Json& records, const char* field) {
  std::vector<Json> keys;
  if (records.is_array())
    for (const auto& r : records) keys.push_back(r.value(field, Json()));
  return keys;
}

// Lets putMany treat a missing or non-array field as nothing to write.
std::vector<Json> listOf(const Json& records) {
  return records.is_array() ? std::vector<Json>(records.begin(), records.end()) : std::vector<Json>{};
}

// The hidden versions that only `question` leads to: those of its turn, and, since a hidden
// version holds the later turns it was left with, the hidden versions of those turns too.
Json versionsReachedOnlyThrough(Table& versions, const std::string& chatId, const Json& question) {
  Json taken = Json::array();
  auto tag = VersionTag::of(question);
  // A message without a version tag has no hidden versions to carry.
  if (!tag) return taken;
  // Depth-first over turns. `seen` keeps a turn from being queued twice, so versions that refer
  // back to each other cannot loop forever.
  std::vector<std::string> turns{tag->turn};
  std::set<std::string> seen{tag->turn};
  while (!turns.empty()) {
    std::string turn = std::move(turns.back());
    turns.pop_back();
    for (auto& v : versions.toArray(Query::on("turn").equals(turn))) {
      // Versions of another chat that share the turn value are left alone.
      if (v.value("chatId", Json()) != Json(chatId)) continue;
      for (const auto& m : v.value("messages", Json::array())) {
        auto inner = VersionTag::of(m);
        // A message inside a hidden version that has its own tag opens that nested turn to the
        // walk.
        if (inner && seen.insert(inner->turn).second) turns.push_back(inner->turn);
      }
      taken.push_back(std::move(v));
    }
  }
  return taken;
}

}  // namespace

Trash::Trash(ObjectStore& store, ChatRepository& chats) : store_(store), chats_(chats) {}

Trash::~Trash() {
  try {
    // Waiting deletions become final on normal shutdown. An error is logged rather than let out of
    // the destructor.
    purgeAll();
  } catch (const std::exception& e) {
    logger.error("清理已删除的记录失败:", e);
  }
}

std::string Trash::keep(Json record) {
  // The new UUID becomes the trash record's id. `deletedAt` is what restoreLeftovers orders by.
  std::string token = newUuid();
  record["id"] = token;
  record["deletedAt"] = nowMs();
  store_.table(tables::trash).add(std::move(record));
  return token;
}

std::optional<std::string> Trash::deleteMessage(const std::string& chatId, const std::string& messageId) {
  auto token = store_.transaction([&]() -> std::optional<std::string> {
    auto messages = store_.table(tables::messages);
    auto message = messages.get(messageId);
    // A message of another chat is treated as absent, and the nullopt skips the timer below.
    if (!message || message->value("chatId", Json()) != Json(chatId)) return std::nullopt;
    auto chats = store_.table(tables::chats);
    auto versions = store_.table(tables::messageVersions);
    // The chat is read before and after the stats refresh, so undo can tell whether its `updated`
    // changed only through this deletion.
    auto before = chats.get(chatId);
    // A turn's question takes the turn's other versions with it: nothing could show them.
    Json hidden = versionsReachedOnlyThrough(versions, chatId, *message);
    messages.remove(messageId);
    versions.removeMany(keysOf(hidden, "id"));
    chats_.refreshStatsNow(chatId);
    auto after = chats.get(chatId);
    Json record{{"chatId", chatId}, {"kind", "message"}, {"messages", Json::array({*message})}};
    if (!hidden.empty()) record["versions"] = std::move(hidden);
    // Undo puts the chat's `updated` back too, unless something else wrote the chat since.
    if (before && after) {
      record["updatedBefore"] = before->value("updated", Json());
      record["updatedAfter"] = after->value("updated", Json());
    }
    return keep(std::move(record));
  });
  // The timer is armed only once the transaction has yielded a token. The lambda holds its own
  // copy of the token string.
  if (token) timers_[*token] = store_.loop().after(window_, [this, t = *token] { purge(t); });
  return token;
}

std::string Trash::deleteChat(const std::string& chatId) {
  std::string token = store_.transaction([&] {
    auto chats = store_.table(tables::chats);
    auto messages = store_.table(tables::messages);
    auto versions = store_.table(tables::messageVersions);
    Json record{{"chatId", chatId}, {"kind", "chat"}};
    // A chat row that is already gone is left out, but its messages and versions are still
    // gathered and removed.
    if (auto chat = chats.get(chatId)) record["chat"] = *chat;
    record["messages"] = messages.toArray(Query::on("chatId").equals(chatId));
    // For a whole chat, every version with its chatId goes, not only those reached through a turn.
    record["versions"] = versions.toArray(Query::on("chatId").equals(chatId));
    chats.remove(chatId);
    messages.removeMany(keysOf(record["messages"], "id"));
    versions.removeMany(keysOf(record["versions"], "id"));
    return keep(std::move(record));
  });
  timers_[token] = store_.loop().after(window_, [this, token] { purge(token); });
  return token;
}

bool Trash::restore(const std::string& token) {
  bool restored = store_.transaction([&] {
    auto trash = store_.table(tables::trash);
    auto record = trash.get(token);
    // An unknown or already purged token changes nothing.
    if (!record) return false;
    auto chats = store_.table(tables::chats);
    const std::string chatId = record->value("chatId", std::string());
    if (record->value("kind", std::string()) == "chat") {
      // put writes the records under their stored ids, so they come back with the same keys.
      if (record->contains("chat")) chats.put((*record)["chat"]);
      store_.table(tables::messages).putMany(listOf((*record)["messages"]));
      store_.table(tables::messageVersions).putMany(listOf((*record)["versions"]));
    } else {
      auto chat = chats.get(chatId);
      // A message cannot return to a deleted chat. This false is what restoreLeftovers retries on
      // once the chat is back.
      if (!chat) return false;
      store_.table(tables::messages).putMany(listOf((*record)["messages"]));
      // Trash records saved without hidden versions read as an empty list here.
      store_.table(tables::messageVersions).putMany(listOf(record->value("versions", Json::array())));
      // The comparison is made before the stats refresh, so it sees the chat as it was before this
      // restore wrote to it.
      const bool untouched = record->contains("updatedAfter") && chat->value("updated", Json()) == (*record)["updatedAfter"];
      chats_.refreshStatsNow(chatId);
      // `updated` goes back to its value before the deletion only when nothing else wrote the chat
      // in between.
      if (untouched) chats.update(chatId, Json{{"updated", (*record)["updatedBefore"]}});
    }
    trash.remove(token);
    return true;
  });
  if (auto it = timers_.find(token); it != timers_.end()) {
    store_.loop().cancel(it->second);
    timers_.erase(it);
  }
  return restored;
}

void Trash::purge(const std::string& token) {
  // The entry is dropped first, so a later purgeAll never cancels a timer that has already fired.
  timers_.erase(token);
  try {
    store_.table(tables::trash).remove(token);
  } catch (const std::exception& e) {
    logger.error("清理已删除的记录失败:", e);
  }
}

void Trash::purgeAll() {
  // Every pending timer is cancelled before the table is cleared, so none fires later for a token
  // that no longer exists.
  for (auto& [token, timer] : timers_) store_.loop().cancel(timer);
  timers_.clear();
  // Clearing the whole table also removes records that have no timer, such as those whose purge
  // failed.
  store_.table(tables::trash).clear();
}

std::size_t Trash::restoreLeftovers() {
  std::size_t n = 0;
  // Newest first, as Undo would: a chat comes back before a message deleted from it earlier.
  // Deletions of one millisecond have no order, so a message refused for want of its chat
  // is tried again once another pass brought something back.
  std::vector<std::string> waiting;
  for (const auto& record : store_.table(tables::trash).toArray(Query::on("deletedAt").reversed()))
    waiting.push_back(record.value("id", std::string()));
  // Passes repeat while at least one restore succeeds, and a pass without progress ends the loop.
  // If a message and its chat were deleted in the same millisecond and the message comes first, it
  // is refused; the chat then returns, and the next pass restores the message.
  for (bool progress = true; progress && !waiting.empty();) {
    progress = false;
    std::vector<std::string> refused;
    for (const auto& token : waiting) {
      if (restore(token)) {
        ++n;
        progress = true;
      } else {
        refused.push_back(token);
      }
    }
    waiting = std::move(refused);
  }
  // Tokens still refused are discarded with the rest of the table.
  store_.table(tables::trash).clear();
  if (n > 0) logger.info("已恢复上次未完成的删除: " + std::to_string(n));
  return n;
}

}  // namespace zv::storage
