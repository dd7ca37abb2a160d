#pragma once
// The chat and message repository: every read and write of `zv_chats` and
// `zv_messages` that the rest of the program makes (besides the migrations and the
// search). Each store call is raced against a timer (withTimeout) and fails with a
// fixed Chinese message when the store does not answer in time.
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
// All calls: app thread; the callback runs later on the app thread, exactly once.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/object_store.hpp"
#include "storage/result.hpp"
#include "storage/stream_appends.hpp"
#include "storage/with_timeout.hpp"
#include "util/json.hpp"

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
  ChatRepository(ObjectStore& store, Executor executor = {});
  ~ChatRepository();

  // Builds a new Chat (field order: id, short, time, updated, lastMsgPreview,
  // lastMsgTime, messageCount, historyMsgCount, systemPrompt, model, provider,
  // reasoningStrength) and puts it. Time-out 10000 ms, "创建聊天 {id} 超时".
  void createNewChat(NewChat args, Callback<Json> done);
  // 8000 ms, "获取聊天 {id} 超时".
  void getChatById(const std::string& id, Callback<std::optional<Json>> done);
  // Newest `updated` first; chats without `updated` are not listed. 15000 ms, "获取全部聊天超时".
  void getAllChats(Callback<std::vector<Json>> done);
  // Merges `changes` plus `updated` = now; yields 0 when the chat does not exist.
  // 10000 ms, "更新聊天 {id} 超时".
  void updateChat(const std::string& id, Json changes, Callback<int> done);
  // Deletes the chat record only. 10000 ms, "删除聊天 {id} 超时".
  void deleteChat(const std::string& id, Callback<Done> done);
  // Refreshes the statistics; reads run at the same time with their own time-outs
  // ("统计聊天 {chatId} 消息数量超时", "读取聊天 {chatId} 最新消息超时"), the final update
  // 10000 ms, "更新聊天 {id} 的统计信息超时".
  void updateMessageStats(const std::string& chatId, StatsValues given, Callback<Done> done);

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

  Executor& executor() { return executor_; }
  void setExecutor(Executor executor);
  ObjectStore& store() { return store_; }

 private:
  struct Stats {
    std::int64_t count = 0;
    bool latestKnown = false;
    Json latestKey;  // [timestamp, id], null when the chat has no indexed message
    std::string preview;
    Json lastTime;
  };
  template <class T>
  void call(std::function<T()> job, int timeoutMs, std::string message, Callback<T> done);
  Stats& stats(const std::string& chatId);
  void applyWrite(const Change& change);
  void writeStats(const std::string& chatId, std::int64_t count, const std::string& preview, const Json& lastTime);
  void writeDeferred(const std::string& chatId);

  struct Throttle {
    std::chrono::steady_clock::time_point lastWrite{};
    Loop::TimerId timer = 0;  // a deferred refresh is due
  };

  ObjectStore& store_;
  Executor executor_;
  std::map<std::string, Stats> stats_;
  std::map<std::string, Throttle> throttles_;
  ObjectStore::ListenerId writeListener_ = 0;
};

class MessageRepository {
 public:
  MessageRepository(ObjectStore& store, ChatRepository& chats, Executor executor = {});
  ~MessageRepository();
  MessageRepository(const MessageRepository&) = delete;
  MessageRepository& operator=(const MessageRepository&) = delete;

  // Puts the message (replacing one with the same id) and refreshes its chat's
  // statistics. 10000 ms, "添加消息 {id} 超时". Yields the id.
  void addMessage(Json message, Callback<Json> done);
  // 8000 ms, "获取消息 {id} 超时".
  void getMessage(const std::string& id, Callback<std::optional<Json>> done);
  // The chat's messages by timestamp, equal timestamps by id. 20000 ms,
  // "获取聊天 {chatId} 消息列表超时".
  void getChatMessages(const std::string& chatId, Callback<std::vector<Json>> done);
  // Merges the changes; when the message existed, refreshes its chat's statistics.
  // 10000 ms, "更新消息 {id} 超时". Yields whether the message existed.
  void updateMessage(const std::string& id, Json changes, Callback<bool> done);
  // Appends a streamed piece to a message (see stream_appends.hpp): stored beside the
  // message rather than by rewriting it. 10000 ms, "更新消息 {id} 超时". Yields whether
  // the message existed.
  void appendStreamed(const std::string& id, StreamedPiece piece, Callback<bool> done);
  // Folds what a crash left beside messages into them. Synchronous, for start-up.
  std::size_t recoverStreamed();
  // 8000 ms, "删除消息 {id} 超时". Refreshes statistics when the message existed.
  void deleteMessage(const std::string& id, Callback<Done> done);
  // 20000 ms, "删除聊天 {chatId} 消息超时"; then statistics (0, "", absent).
  void deleteChatMessages(const std::string& chatId, Callback<Done> done);
  // Deletes the chat and every message of it in one transaction: a crash or a failed
  // write leaves both or neither, never messages without their chat. 20000 ms,
  // "删除聊天 {chatId} 及其消息超时".
  void deleteChatWithMessages(const std::string& chatId, Callback<Done> done);
  // Removes messages whose chat no longer exists (left by a crash of an older version
  // between its two deletes). Synchronous, for start-up; yields how many went.
  std::size_t removeOrphanMessages();
  // Builds the stored record (id, chatId, content, short, role, model, provider,
  // status, timestamp, thinkContent, usage, raw, messages, toolInvocation, errorMsg).
  void createMessageFromObject(const std::string& chatId, const Json& message, Callback<Json> done);
  // Never fail: yield { success, message } or { success: false, error }.
  void createUserMessage(const std::string& chatId, Json content, Callback<Json> done);
  void createAssistantMessage(const std::string& chatId, std::optional<std::string> model,
                              std::optional<std::string> provider, Callback<Json> done);

  // Writes the closing changes of an answer (its final status) at once. When the store
  // cannot take them (a full disk, a read-only file system) windows are shown the
  // settled message anyway, and the write is tried again every kSettleRetryInterval
  // until it is stored, the message is written by anyone else, or it is gone.
  void settleMessage(const std::string& id, const Json& changes);
  bool hasUnsettledMessages() const { return !unsettled_.empty(); }

  static std::string generateShortText(const Json& content);
  static Json buildStoredMessage(const std::string& chatId, const Json& message);

  void setExecutor(Executor executor) { executor_ = std::move(executor); }

 private:
  template <class T>
  void call(std::function<T()> job, int timeoutMs, std::string message, Callback<T> done);
  void createWithResult(const std::string& chatId, Json message, const char* logText, const char* fallback,
                        Callback<Json> done);

  bool trySettle(const std::string& id);
  void scheduleSettleRetry();

  ObjectStore& store_;
  ChatRepository& chats_;
  Executor executor_;
  std::map<std::string, Json> unsettled_;  // message id -> changes not stored yet
  bool settling_ = false;
  Loop::TimerId settleTimer_ = 0;
  ObjectStore::ListenerId writeListener_ = 0;
  StreamAppends streamed_;
};

}  // namespace zv::storage
