/*
 * Wraps the chat and message repositories behind calls that return a DataResult. Each call either
 * logs the repository error and returns Failure with its text (or a fixed fallback when that text
 * is empty), or returns success with a named payload. ChatDefaults caches the default chat
 * settings, which are kept as JSON in a key-value store, merged over built-in values and written
 * back on each change. ChatDataAccess creates, updates, trashes, exports and searches chats and
 * builds a LiveList of chats; MessageDataAccess reads, groups and deletes messages and builds a
 * LiveList of one chat's messages.
 */
#include "storage/data_access.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "storage/knowledge_folder.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "storage/trash.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/json_depth.hpp"
#include "util/result.hpp"

#ifndef ZV_CHAT_SEARCH
// Search is on unless the build defines ZV_CHAT_SEARCH otherwise; chatSearchEnabled reads the
// value.
#define ZV_CHAT_SEARCH "true"
#endif

namespace zv::storage {

namespace {

const log::Logger logger;  // the texts carry their own tags

DataResult failure(const char* logText, const Error& error, const char* fallback) {
  logger.error(logText, error.message);
  return Failure(error.message.empty() ? std::string(fallback) : error.message);
}

// Numbers a chat may leave unset: cleared, they fall back to the request's defaults.
constexpr const char* kClearableNumbers[] = {"temperature", "maxTokens", "topP", "frequencyPenalty"};

double sortTimeOf(const Json& chat) { return chatSortTime(chat); }

// Yields null unless `updated` is a valid key; chatSortKey then leaves the record out.
Json updatedOf(const Json& chat) {
  auto it = chat.find("updated");
  return it != chat.end() && isValidKey(*it) ? *it : Json();
}

// Newest first: latest message time, then last change, then id.
std::optional<std::string> chatSortKey(const Json& record) {
  Json updated = updatedOf(record);
  if (updated.is_null()) return std::nullopt;  // not in the `updated` index, so not listed
  return SortKey().add(sortTimeOf(record), true).add(updated, true).add(record.value("id", Json()), true).take();
}

}  // namespace

bool chatSearchEnabled() {
  std::string value = toLowerText(trimText(ZV_CHAT_SEARCH));
  // Case-insensitive after trimming; any other spelling turns search off.
  return value == "true" || value == "1" || value == "yes" || value == "on";
}

// ---- ChatDefaults ----

Json ChatDefaults::state() {
  // After the first call the cached state is returned and the store is not read again.
  if (state_) return *state_;
  Json defaults = {{"systemPrompt", ""}, {"reasoningStrength", "default"}, {"historyMsgCount", 10}};
  std::optional<std::string> stored;
  try {
    stored = kv_.get(kKey);
  } catch (const std::exception& e) {
    // A read failure is only logged and is treated as nothing stored, so the built-in defaults are
    // written over the key.
    logger.warn("[chatDefaults] 读取默认设置失败:", e);
  }
  if (!stored) {
    state_ = defaults;
    write();
    return *state_;
  }
  auto parsed = parseJson(*stored, kMaxStoredJsonDepth);
  if (parsed && parsed->is_object()) {
    // Stored keys override the built-in values, keys missing from the stored value come from the
    // built-ins, and extra stored keys are kept.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) defaults[it.key()] = it.value();
  } else {
    // A damaged value is kept as it is until the user changes a default.
    logger.warn("[chatDefaults] 默认设置格式无效，使用默认值");
  }
  state_ = defaults;
  return *state_;
}

void ChatDefaults::write() {
  try {
    // A failed save is only logged; the in-memory state_ keeps the change.
    kv_.set(kKey, dumpJson(*state_));
  } catch (const std::exception& e) {
    logger.warn("[chatDefaults] 保存默认设置失败:", e);
  }
}

void ChatDefaults::setField(const std::string& field, const Json& value) {
  Json current = state();
  // Setting an unchanged value skips the write.
  if (current[field] == value) return;
  current[field] = value;
  state_ = std::move(current);
  write();
}

void ChatDefaults::setDefaults(const Json& partial) {
  // Non-object input is ignored. The merge is one level deep, and it writes even when nothing
  // changed.
  if (!partial.is_object()) return;
  Json current = state();
  for (auto it = partial.begin(); it != partial.end(); ++it) current[it.key()] = it.value();
  state_ = std::move(current);
  write();
}

// ---- ChatDataAccess ----

ChatDataAccess::ChatDataAccess(ChatRepository& chats, MessageRepository& messages, ChatDefaults& defaults,
                               SearchIndex& search, Trash& trash)
    : chats_(chats), messages_(messages), defaults_(defaults), search_(search), trash_(trash) {}

DataResult ChatDataAccess::createChat(std::string title, std::optional<Json> historyMsgCount,
                                      std::optional<std::string> model, std::optional<std::string> provider) {
  Json defaults = defaults_.snapshot();
  NewChat args;
  args.title = std::move(title);
  // historyMsgCount is taken from the argument, then from the stored default, and is 10 only when
  // both are missing or null.
  if (historyMsgCount && !historyMsgCount->is_null()) {
    args.historyMsgCount = *historyMsgCount;
  } else if (defaults.contains("historyMsgCount") && !defaults["historyMsgCount"].is_null()) {
    args.historyMsgCount = defaults["historyMsgCount"];
  } else {
    args.historyMsgCount = 10;
  }
  args.model = std::move(model);
  args.provider = std::move(provider);
  // systemPrompt and reasoningStrength are carried over only when the defaults hold strings.
  if (defaults["systemPrompt"].is_string()) args.systemPrompt = defaults["systemPrompt"].get<std::string>();
  if (defaults["reasoningStrength"].is_string()) {
    args.reasoningStrength = defaults["reasoningStrength"].get<std::string>();
  }
  auto r = chats_.createNewChat(std::move(args));
  if (!r) return failure("[chatDataAccess] 创建聊天失败:", r.error(), "创建聊天失败");
  return success({{"chat", toChatSummary(r.value())}});
}

DataResult ChatDataAccess::loadAllChats() {
  auto r = chats_.getAllChats();
  if (!r) return failure("[chatDataAccess] 加载聊天失败:", r.error(), "加载聊天失败");
  Json list = Json::array();
  for (const auto& c : r.value()) list.push_back(toChatSummary(c));
  return success({{"chats", std::move(list)}});
}

DataResult ChatDataAccess::updateChat(const std::string& id, const Json& changes) {
  Json picked = Json::object();
  if (changes.is_object()) {
    // Only these fields can be changed; any other key in changes, such as id or time, is dropped,
    // and absent values are skipped.
    for (const char* f : {"short", "lastMsgPreview", "messageCount", "pinned", "systemPrompt", "historyMsgCount",
                          "temperature", "maxTokens", "topP", "frequencyPenalty", "memoryTable", "model", "provider",
                          "reasoningStrength"}) {
      auto it = changes.find(f);
      if (it != changes.end() && !isAbsent(*it)) picked[f] = *it;
    }
    // A null for one of these numbers becomes absent(), which clears it; a null for the other
    // fields is passed on as null.
    for (const char* f : kClearableNumbers)
      if (auto it = picked.find(f); it != picked.end() && it->is_null()) *it = absent();
    // The knowledge folder is set to a checked folder, or cleared by null or "".
    if (auto it = changes.find("knowledgeBasePath"); it != changes.end()) {
      // A non-string value other than null leaves knowledgeBasePath untouched. A folder that fails
      // the check ends the call before the repository is touched, so none of the other changes are
      // saved.
      if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
        picked["knowledgeBasePath"] = absent();
      } else if (it->is_string()) {
        auto folder = checkKnowledgeFolder(it->get<std::string>());
        if (!folder.ok()) {
          logger.warn("[chatDataAccess] 更新聊天失败:", folder.error);
          return Failure(folder.error);
        }
        picked["knowledgeBasePath"] = folder.path;
      }
    }
  }
  // An empty change set is still passed to the repository.
  auto r = chats_.updateChat(id, picked);
  if (!r) return failure("[chatDataAccess] 更新聊天失败:", r.error(), "更新聊天失败");
  return success();
}

DataResult ChatDataAccess::deleteChat(const std::string& id) {
  // Deletion goes through the message repository, which removes the chat together with its
  // messages.
  auto r = messages_.deleteChatWithMessages(id);
  if (!r) return failure("[chatDataAccess] 删除聊天失败:", r.error(), "删除聊天失败");
  return success();
}

DataResult ChatDataAccess::chatExists(const std::string& id) {
  auto r = chats_.getChatById(id);
  if (!r) return failure("[chatDataAccess] 检查聊天存在失败:", r.error(), "检查聊天存在失败");
  return success({{"exists", r.value().has_value()}});
}

DataResult ChatDataAccess::getChat(const std::string& id) {
  auto r = chats_.getChatById(id);
  if (!r) return failure("[chatDataAccess] 获取聊天失败:", r.error(), "获取聊天失败");
  // Here a missing chat is a failure, while getChatInfo reports it as success with exists false.
  if (!r.value()) return Failure("聊天不存在: " + id);
  return success({{"chat", toChatSummary(*r.value())}});
}

DataResult ChatDataAccess::getChatInfo(const std::string& id) {
  auto r = chats_.getChatById(id);
  if (!r) return failure("[chatDataAccess] 获取聊天信息失败:", r.error(), "获取聊天信息失败");
  if (!r.value()) return success({{"exists", false}});
  return success({{"exists", true}, {"chat", toChatSummary(*r.value())}});
}

DataResult ChatDataAccess::findNextActiveChat(const std::string& id) {
  auto r = chats_.getAllChats();
  if (!r) return failure("[chatDataAccess] 查找下一个激活聊天失败:", r.error(), "查找下一个激活聊天失败");
  std::vector<Json> rest;
  for (const auto& c : r.value()) {
    if (c.value("id", Json()) != Json(id)) rest.push_back(c);
  }
  // With no other chat left, kNoChatId is returned and no nextActiveChat is set.
  if (rest.empty()) return success({{"nextActiveChatId", kNoChatId}});
  auto updated = [](const Json& c) {
    auto it = c.find("updated");
    // A missing or non-numeric `updated` counts as 0. Example: values 5, missing and 9 order as 9,
    // 5, missing, and the stable sort keeps repository order among equal values.
    return it != c.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::stable_sort(rest.begin(), rest.end(), [&](const Json& a, const Json& b) { return updated(a) > updated(b); });
  return success({{"nextActiveChatId", rest[0]["id"]}, {"nextActiveChat", toChatSummary(rest[0])}});
}

DataResult ChatDataAccess::trashChat(const std::string& id) {
  try {
    // The trash returns an undo token; any exception becomes a Failure with its message, or the
    // fallback when the message is empty.
    std::string token = trash_.deleteChat(id);
    return success({{"deletedChatId", id}, {"undoToken", token}});
  } catch (const std::exception& e) {
    logger.error("[useChat] 删除聊天异常:", e);
    return Failure(*e.what() ? e.what() : "删除聊天失败");
  }
}

DataResult ChatDataAccess::trashChatAndFindNext(const std::string& id) {
  DataResult deleted = trashChat(id);
  // The next chat is looked up only after trashing succeeds; otherwise the trashing failure is
  // passed on.
  DataResult next = succeeded(deleted) ? findNextActiveChat(id) : deleted;
  if (!succeeded(next)) {
    const std::string error = fieldText(next, "error");
    logger.error("[useChat] 删除聊天并查找下一个激活聊天失败:", error);
    return Failure(error.empty() ? "删除聊天失败" : error);
  }
  DataResult result = success({{"deletedChatId", id},
                               {"undoToken", deleted["undoToken"]},
                               {"nextActiveChatId", next["nextActiveChatId"]}});
  if (next.contains("nextActiveChat")) {
    result["nextActiveChat"] = next["nextActiveChat"];
    // Messages that cannot be loaded give an empty list rather than a failure; nextActiveMessages
    // is set only when another chat exists.
    auto messages = messages_.getChatMessages(fieldText(next, "nextActiveChatId"));
    Json list = Json::array();
    if (messages)
      for (const auto& m : messages.value()) list.push_back(normaliseMessage(m));
    result["nextActiveMessages"] = std::move(list);
  }
  return result;
}

DataResult ChatDataAccess::exportChatHistory() {
  auto all = chats_.getAllChats();
  if (!all) return failure("[useChat] 导出聊天历史失败:", all.error(), "获取聊天列表失败");
  Json data = Json::array();
  for (const auto& record : all.value()) {
    Json chat = toChatSummary(record);
    Json list = Json::array();
    // A chat whose messages cannot be read is still exported, without them.
    if (auto messages = messages_.getChatMessages(fieldText(chat, "id")))
      for (const auto& m : messages.value()) list.push_back(normaliseMessage(m));
    chat["messages"] = std::move(list);
    data.push_back(std::move(chat));
  }
  return success({{"data", std::move(data)}});
}

std::unique_ptr<LiveList> ChatDataAccess::subscribeChats(ListObserver observer) {
  LiveList::Rules rules;
  rules.table = tables::chats;
  rules.sortKey = chatSortKey;
  rules.row = toChatSummary;
  ObjectStore* store = &chats_.store();
  rules.load = [store](const auto& visit) {
    // Chats are visited in descending `updated` index order, and returning true keeps the scan
    // going to the end.
    store->table(tables::chats).each(Query::on("updated").reversed(), [&](const Json& chat) {
      visit(chat);
      return true;
    });
  };
  return std::make_unique<LiveList>(chats_.store(), std::move(rules), std::move(observer));
}

Json ChatDataAccess::searchChats(const std::string& query, SearchOptions options) {
  Json empty = {{"results", Json::array()}, {"stats", {{"searchTime", 0}}}};
  // Disabled search or a blank query returns no results with a searchTime of 0.
  if (!chatSearchEnabled()) return empty;
  std::string trimmed = trimText(query);
  if (trimmed.empty()) return empty;
  std::string needle = toLowerText(trimmed);
  // A limit of zero or below still allows one result.
  std::size_t limit = static_cast<std::size_t>(std::max(1, options.limit));
  auto start = std::chrono::steady_clock::now();

  ObjectStore& store = chats_.store();
  auto chats = store.table(tables::chats);
  std::vector<Json> results;
  std::unordered_set<std::string> found;
  // A needle without kSearchSeparator is served by search_; otherwise both passes scan tables and
  // test for a substring in the lowercased candidates.
  bool exact = needle.find(kSearchSeparator) == std::string::npos;

  auto contains = [&](const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
      if (toLowerText(c).find(needle) != std::string::npos) return true;
    }
    return false;
  };
  auto add = [&](const Json& chat) {
    // Results are de-duplicated by id; a non-string id is keyed by its JSON text.
    std::string id = chat["id"].is_string() ? chat["id"].get<std::string>() : chat["id"].dump();
    if (found.insert(id).second) results.push_back(chat);
  };

  // Chat pass, in primary-key order.
  if (exact) {
    for (const auto& chat : search_.matchingChats(needle, limit)) add(chat);
  } else {
    chats.each(Query::primary(), [&](const Json& chat) {
      if (contains(chatSearchCandidates(chat))) add(chat);
      // Returning false stops the scan once the limit is reached.
      return results.size() < limit;
    });
  }

  // Message pass, newest message first.
  if (options.includeMessages && results.size() < limit) {
    auto visitChat = [&](const Json& chatId) {
      if (results.size() >= limit) return false;
      // A message with an unusable chatId is skipped, but the scan continues.
      if (!isValidKey(chatId)) return true;
      std::string id = chatId.is_string() ? chatId.get<std::string>() : chatId.dump();
      if (found.count(id)) return true;
      if (auto chat = chats.get(chatId)) add(*chat);
      return results.size() < limit;
    };
    if (exact) {
      search_.matchingMessages(needle, visitChat);
    } else {
      store.table(tables::messages).each(Query::on("timestamp").reversed(), [&](const Json& m) {
        if (!contains(messageSearchCandidates(m))) return true;
        return visitChat(m.value("chatId", Json()));
      });
    }
  }

  // The time is taken before sorting, so searchTime covers only the two passes.
  double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Results are shown newest first by chatSortTime regardless of which pass found them, and they
  // are cut to the limit.
  std::stable_sort(results.begin(), results.end(),
                   [](const Json& a, const Json& b) { return chatSortTime(a) > chatSortTime(b); });
  if (results.size() > limit) results.resize(limit);
  Json list = Json::array();
  for (const auto& c : results) list.push_back(Json{{"chat", toChatSummary(c)}});
  return Json{{"results", std::move(list)}, {"stats", {{"searchTime", elapsed}}}};
}

// ---- MessageDataAccess ----

MessageDataAccess::MessageDataAccess(ChatRepository& chats, MessageRepository& messages)
    : chats_(chats), messages_(messages) {}

DataResult MessageDataAccess::getChatMessages(const std::string& chatId) {
  auto r = messages_.getChatMessages(chatId);
  if (!r) return failure("[messageDataAccess] 获取聊天消息失败:", r.error(), "获取聊天消息失败");
  Json list = Json::array();
  for (const auto& m : r.value()) list.push_back(normaliseMessage(m));
  return success({{"messages", std::move(list)}});
}

DataResult MessageDataAccess::getMessagesByChatIds(const std::vector<std::string>& chatIds) {
  // No ids means no query.
  if (chatIds.empty()) return success({{"messagesByChat", Json::object()}});
  ObjectStore& store = chats_.store();
  auto r = capture<Json>([&] {
    std::vector<Json> keys(chatIds.begin(), chatIds.end());
    auto records = store.table(tables::messages).toArray(Query::on("chatId").anyOf(keys));
    Json byChat = Json::object();
    // Every requested id gets a list, even when it has no messages; a message whose chatId is not
    // a string is dropped.
    for (const auto& id : chatIds) byChat[id] = Json::array();
    for (const auto& m : records) {
      auto chatId = m.value("chatId", Json());
      if (chatId.is_string()) byChat[chatId.get<std::string>()].push_back(normaliseMessage(m));
    }
    for (auto& [id, list] : byChat.items()) {
      std::vector<Json> sorted(list.begin(), list.end());
      auto ts = [](const Json& m) {
        auto it = m.find("timestamp");
        return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
      };
      // Each list is in ascending timestamp order; a missing timestamp counts as 0, and ties keep
      // the query's order.
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) { return ts(a) < ts(b); });
      list = Json(sorted);
    }
    return byChat;
  });
  if (!r) return failure("[messageDataAccess] 批量获取聊天消息失败:", r.error(), "批量获取聊天消息失败");
  return success({{"messagesByChat", std::move(r.value())}});
}

DataResult MessageDataAccess::getMessage(const std::string& id) {
  auto r = messages_.getMessage(id);
  if (!r) return failure("[messageDataAccess] 获取消息失败:", r.error(), "获取消息失败");
  // A missing message is a success with exists false, not a failure.
  if (!r.value()) return success({{"exists", false}});
  return success({{"exists", true}, {"message", normaliseMessage(*r.value())}});
}

DataResult MessageDataAccess::deleteMessage(const std::string& id) {
  auto r = messages_.deleteMessage(id);
  if (!r) return failure("[messageDataAccess] 删除消息失败:", r.error(), "删除消息失败");
  return success();
}

std::unique_ptr<LiveList> MessageDataAccess::subscribeChatMessages(const std::string& chatId, ListObserver observer) {
  if (chatId.empty()) {
    // With no chat id, a reset and an empty list are posted to the loop, so the observer hears of
    // them after this returns nullptr; callers must accept the null.
    chats_.store().loop().post([observer] {
      if (observer.delta) observer.delta(ListDelta{.reset = true});
      if (observer.next) observer.next({});
    });
    return nullptr;
  }
  LiveList::Rules rules;
  rules.table = tables::messages;
  Json chatKey = chatId;
  rules.sortKey = [chatKey](const Json& m) -> std::optional<std::string> {
    auto chat = m.find("chatId");
    auto ts = m.find("timestamp");
    // Messages of other chats, and messages without a valid timestamp, get no key and are left
    // out; the rest sort by timestamp, then id.
    if (chat == m.end() || *chat != chatKey || ts == m.end() || !isValidKey(*ts)) return std::nullopt;
    return SortKey().add(*ts).add(m.value("id", Json())).take();
  };
  rules.row = normaliseMessage;
  rules.rowText = writeNormalisedMessage;
  // Reasoning is shown as stored; the text also gives the preview of a message that has
  // none of its own, which settles once the text is longer than the preview.
  rules.growsAlone = [](const Json& m, const std::string& field, std::size_t from) {
    if (field == "thinkContent") return true;
    if (field != "content") return false;
    auto own = m.find("short");
    if (own != m.end() && own->is_string() && !own->get_ref<const std::string&>().empty()) return true;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string()) return false;
    const std::string& text = content->get_ref<const std::string&>();
    // A start beyond the current text means the text was replaced rather than extended.
    if (from > text.size()) return false;
    // The preview is cut from the first 50 characters, so a cut reads at most 51 characters
    // of at most 4 bytes: text added after that many bytes leaves it as it is.
    constexpr std::size_t kPreviewBytesRead = 51 * 4;
    if (from >= kPreviewBytesRead) return true;
    // Below that bound the preview is cut from both the old prefix and the whole text; the text
    // grew alone only if the two previews are equal.
    return cutWithEllipsis(std::string_view(text).substr(0, from), 50) == cutWithEllipsis(text, 50);
  };
  ObjectStore* store = &chats_.store();
  rules.load = [store, chatId](const auto& visit) {
    // The compound index range covers exactly this chat's messages, in ascending timestamp order.
    auto range = Query::on("[chatId+timestamp]").between(Json::array({chatId, minKey()}), Json::array({chatId, maxKey()}));
    store->table(tables::messages).each(range, [&](const Json& message) {
      visit(message);
      return true;
    });
  };
  // A long conversation opens at its end: the newest rows go out first, from a question on.
  rules.firstScreenRows = kFirstScreenMessages;
  // Returns the n newest messages, newest first.
  rules.loadNewest = [store, chatId](std::size_t n) {
    return store->table(tables::messages)
        .toArray(Query::on("[chatId+timestamp]")
                     .between(Json::array({chatId, minKey()}), Json::array({chatId, maxKey()}))
                     .reversed()
                     .take(n));
  };
  // A user message marks where a first screen may begin.
  rules.startsFirstScreen = [](const Json& row) { return row.value("role", Json()) == "user"; };
  return std::make_unique<LiveList>(chats_.store(), std::move(rules), std::move(observer));
}

}  // namespace zv::storage
