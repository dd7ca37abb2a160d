#pragma once
// The chat and message repository: every read and write of `zv_chats` and
// `zv_messages` that the rest of the program makes (besides the migrations and the
// search). Calls run at once and answer a Result: a store that cannot answer (a
// locked file waits SQLite's busy time-out first) gives an Error, never a throw.
//
// Statistics: every message write refreshes its chat's `messageCount`,
// `lastMsgPreview`, `lastMsgTime` and `updated`. The count and the latest message are
// kept incrementally from the store's write feed (the count changes only when a
// message is added or removed, the latest message only when it is the one written),
// so a refresh costs no scan of the chat's messages; the result equals a recount.
// A message write and its statistics refresh commit together, as one store call.
// While an answer streams in (its message is rewritten in place in an active status),
// the chat row is written at most every kStreamingStatsInterval: a write on every
// chunk would double the cost of each chunk. The last write of the answer (its final
// status) and any add, delete or move refresh at once; pending refreshes are written
// when the repository closes.
//
// All calls: app thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/object_store.hpp"
#include "storage/result.hpp"
#include "storage/stream_appends.hpp"
#include "util/json.hpp"
#include "util/loop.hpp"

namespace zv::storage {

struct NewChat {
  std::string title;                              // "" = untitled
  std::optional<std::string> id;                  // default: a new UUID
  std::optional<std::int64_t> time;               // default: now
  std::optional<Json> historyMsgCount;            // absent stays absent
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> systemPrompt;
  std::optional<std::string> reasoningStrength;  // default "default"
};

// What updateMessageStats is told; unset values are read from the store.
struct StatsValues {
  std::optional<std::int64_t> count;
  std::optional<std::string> preview;
  std::optional<Json> lastTime;  // a number; Json() (null) means "no message"
};

inline constexpr std::chrono::milliseconds kStreamingStatsInterval{250};
inline constexpr std::chrono::milliseconds kSettleRetryInterval{2000};

class ChatRepository {
 public:
  explicit ChatRepository(ObjectStore& store);
  ~ChatRepository();

  // Builds a new Chat (field order: id, short, time, updated, lastMsgPreview,
  // lastMsgTime, messageCount, historyMsgCount, systemPrompt, model, provider,
  // reasoningStrength) and puts it.
  Result<Json> createNewChat(NewChat args);
  Result<std::optional<Json>> getChatById(const std::string& id);
  // Newest `updated` first; chats without `updated` are not listed.
  Result<std::vector<Json>> getAllChats();
  // Merges `changes` plus `updated` = now; yields 0 when the chat does not exist.
  Result<int> updateChat(const std::string& id, Json changes);
  // Deletes the chat record only.
  Result<Done> deleteChat(const std::string& id);
  // Writes the statistics; values not given are taken from the kept counts.
  Result<Done> updateMessageStats(const std::string& chatId, StatsValues given);

  // Synchronous refresh used inside a message write's transaction.
  void refreshStatsNow(const std::string& chatId);
  // The refresh after a message was rewritten (before -> after), inside its transaction:
  // deferred while an answer streams into the chat's latest message, else at once.
  void refreshAfterRewrite(const Json& before, const Json& after);
  // Writes every deferred refresh now.
  void flushDeferredStats();
  // Count and latest message of a chat as a recount finds them (tests compare with it).
  std::int64_t countMessages(const std::string& chatId);
  std::optional<Json> latestMessage(const std::string& chatId);

  ObjectStore& store() { return store_; }

 private:
  struct Stats {
    std::int64_t count = 0;
    bool latestKnown = false;
    Json latestKey;  // [timestamp, id], null when the chat has no indexed message
    std::string preview;
    Json lastTime;
  };
  Stats& stats(const std::string& chatId);
  void applyWrite(const Change& change);
  void writeStats(const std::string& chatId, std::int64_t count, const std::string& preview, const Json& lastTime);
  void writeDeferred(const std::string& chatId);

  struct Throttle {
    std::chrono::steady_clock::time_point lastWrite{};
    Loop::TimerId timer = 0;  // a deferred refresh is due
  };

  ObjectStore& store_;
  std::map<std::string, Stats> stats_;
  std::map<std::string, Throttle> throttles_;
  ObjectStore::ListenerId writeListener_ = 0;
};

class MessageRepository {
 public:
  MessageRepository(ObjectStore& store, ChatRepository& chats);
  ~MessageRepository();
  MessageRepository(const MessageRepository&) = delete;
  MessageRepository& operator=(const MessageRepository&) = delete;

  // Puts the message (replacing one with the same id) and refreshes its chat's
  // statistics in the same transaction. Yields the id.
  Result<Json> addMessage(Json message);
  Result<std::optional<Json>> getMessage(const std::string& id);
  // The chat's messages by timestamp, equal timestamps by id.
  Result<std::vector<Json>> getChatMessages(const std::string& chatId);
  // Merges the changes; when the message existed, refreshes its chat's statistics.
  // Yields whether the message existed.
  Result<bool> updateMessage(const std::string& id, Json changes);
  // Appends a streamed piece to a message (see stream_appends.hpp): stored beside the
  // message rather than by rewriting it. Yields whether the message existed.
  Result<bool> appendStreamed(const std::string& id, const StreamedPiece& piece);
  // Folds what a crash left beside messages into them. For start-up.
  std::size_t recoverStreamed();
  // Refreshes statistics when the message existed.
  Result<Done> deleteMessage(const std::string& id);
  // Then statistics (0, "", absent).
  Result<Done> deleteChatMessages(const std::string& chatId);
  // Deletes the chat and every message of it in one transaction: a crash or a failed
  // write leaves both or neither, never messages without their chat.
  Result<Done> deleteChatWithMessages(const std::string& chatId);
  // Removes messages whose chat no longer exists (left by a crash of an older version
  // between its two deletes). For start-up; yields how many went.
  std::size_t removeOrphanMessages();
  // Builds the stored record (id, chatId, content, short, role, model, provider,
  // status, timestamp, thinkContent, usage, raw, messages, toolInvocation, errorMsg).
  Result<Json> createMessageFromObject(const std::string& chatId, const Json& message);
  // Never fail: yield { success, message } or { success: false, error }.
  Json createUserMessage(const std::string& chatId, Json content);
  Json createAssistantMessage(const std::string& chatId, std::optional<std::string> model,
                              std::optional<std::string> provider);

  // Writes the closing changes of an answer (its final status) at once. When the store
  // cannot take them (a full disk, a read-only file system) windows are shown the
  // settled message anyway, and the write is tried again every kSettleRetryInterval
  // until it is stored, the message is written by anyone else, or it is gone.
  void settleMessage(const std::string& id, const Json& changes);
  bool hasUnsettledMessages() const { return !unsettled_.empty(); }

  static std::string generateShortText(const Json& content);
  static Json buildStoredMessage(const std::string& chatId, const Json& message);

 private:
  Json createWithResult(const std::string& chatId, const Json& message, const char* logText, const char* fallback);

  bool trySettle(const std::string& id);
  void scheduleSettleRetry();

  ObjectStore& store_;
  ChatRepository& chats_;
  std::map<std::string, Json> unsettled_;  // message id -> changes not stored yet
  bool settling_ = false;
  Loop::TimerId settleTimer_ = 0;
  ObjectStore::ListenerId writeListener_ = 0;
  StreamAppends streamed_;
};

}  // namespace zv::storage
