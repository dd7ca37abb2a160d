#pragma once
// The data-access layer: what screens and the conversation engine call to read and
// change chats and messages, including a conversation's deletion into the trash and the
// history export. Every operation yields a result record (`DataResult`: `success`,
// `error` on failure, the operation's own fields on success) and never fails; records
// handed out are normalised copies (ChatSummary, normalised message); lists can be
// subscribed to; new chats take the persisted chat defaults.
//
// App thread only; every call answers at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/kv_access.hpp"
#include "storage/live_list.hpp"
#include "storage/repository.hpp"
#include "storage/search_index.hpp"
#include "util/json.hpp"

namespace zv::storage {

class Trash;

using DataResult = Json;  // { success, error? , ...fields }

// The defaults of new chats, kept under "zentrova:chat-defaults" in the key-value
// store: { systemPrompt: "", reasoningStrength: "default", historyMsgCount: 10 }.
class ChatDefaults {
 public:
  static constexpr const char* kKey = "zentrova:chat-defaults";
  explicit ChatDefaults(KvAccess& kv) : kv_(kv) {}

  // The whole object; the first read writes the defaults when the key is absent.
  Json state();
  Json snapshot() { return state(); }
  std::string systemPrompt() { return state()["systemPrompt"].get<std::string>(); }
  std::string reasoningStrength() { return state()["reasoningStrength"].get<std::string>(); }
  Json historyMsgCount() { return state()["historyMsgCount"]; }
  void setSystemPrompt(const std::string& value) { setField("systemPrompt", value); }
  void setReasoningStrength(const std::string& value) { setField("reasoningStrength", value); }
  void setHistoryMsgCount(const Json& value) { setField("historyMsgCount", value); }
  // Merges the given fields and writes the whole object back.
  void setDefaults(const Json& partial);

 private:
  void setField(const std::string& field, const Json& value);
  void write();
  KvAccess& kv_;
  std::optional<Json> state_;
};

struct SearchOptions {
  int limit = 50;
  bool includeMessages = true;
};

// Whether the chat search is built in (the build setting ZV_CHAT_SEARCH: "true", "1",
// "yes" or "on", any case, means on; on by default).
bool chatSearchEnabled();

class ChatDataAccess {
 public:
  ChatDataAccess(ChatRepository& chats, MessageRepository& messages, ChatDefaults& defaults, SearchIndex& search,
                 Trash& trash);

  DataResult createChat(std::string title, std::optional<Json> historyMsgCount, std::optional<std::string> model,
                  std::optional<std::string> provider);
  DataResult loadAllChats();
  // Only these fields are taken from `changes`: short, lastMsgPreview, messageCount,
  // pinned, systemPrompt, historyMsgCount, temperature, maxTokens, topP,
  // frequencyPenalty, memoryTable, model, provider, reasoningStrength, and the checked
  // knowledgeBasePath. A number set to null (temperature, maxTokens, topP,
  // frequencyPenalty) is removed, so the request falls back to its default.
  DataResult updateChat(const std::string& id, const Json& changes);
  // Deletes the chat and its messages in one transaction, for good.
  DataResult deleteChat(const std::string& id);
  // Moves the chat with its messages into the trash: { success, deletedChatId, undoToken }.
  DataResult trashChat(const std::string& id);
  // trashChat, then the chat to show instead: { ..., nextActiveChatId, nextActiveChat?,
  // nextActiveMessages? } (kNoChatId when none is left).
  DataResult trashChatAndFindNext(const std::string& id);
  DataResult chatExists(const std::string& id);
  DataResult getChat(const std::string& id);
  DataResult getChatInfo(const std::string& id);
  DataResult findNextActiveChat(const std::string& id);
  // Every chat (ChatSummary) with its normalised messages: { success, data: [chat + messages] }.
  DataResult exportChatHistory();

  // ChatSummary list by latest message time (lastMsgTime, else time, else 0) newest
  // first, equal times by `updated` newest first. The first emission comes on the
  // next loop turn.
  std::unique_ptr<LiveList> subscribeChats(ListObserver observer);

  // { results: [{ chat }], stats: { searchTime } }. Synchronous; throws only on store errors.
  Json searchChats(const std::string& query, SearchOptions options = {});

 private:
  ChatRepository& chats_;
  MessageRepository& messages_;
  ChatDefaults& defaults_;
  SearchIndex& search_;
  Trash& trash_;
};

class MessageDataAccess {
 public:
  MessageDataAccess(ChatRepository& chats, MessageRepository& messages);

  DataResult getChatMessages(const std::string& chatId);
  DataResult getMessagesByChatIds(const std::vector<std::string>& chatIds);
  DataResult getMessage(const std::string& id);
  DataResult deleteMessage(const std::string& id);

  // Normalised messages of one chat in time order. An empty chat id yields an empty
  // list at once (on the next turn) and no subscription (nullptr). A chat of more than
  // kFirstScreenMessages messages first gets its newest ones (a partial reset), then
  // the whole list on the next turn.
  static constexpr std::size_t kFirstScreenMessages = 100;
  std::unique_ptr<LiveList> subscribeChatMessages(const std::string& chatId, ListObserver observer);

 private:
  ChatRepository& chats_;
  MessageRepository& messages_;
};

}  // namespace zv::storage
