/*
 * Builds three tool definitions over stored chats: keyword search, paged message reading and a
 * paged chat list. Each `execute` reads the repositories directly, calls `done` once with its
 * answer text before returning, and hands back an empty cancel handle. Chat records are decoded
 * and ordered newest-updated first by otherChats, which also drops the run's own chat, so search
 * and list share one order. Lengths for cuts and snippets are counted in UTF-16 units through the
 * local converters. Storage failures are logged and turned into answer text rather than errors.
 */
#include "tools/chat_history_tools.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

#include "storage/chat_record.hpp"
#include "storage/records.hpp"
#include "storage/repository.hpp"
#include "storage/text.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace zv::tools {

namespace {

constexpr const char* kUntitled = "未命名会话";
constexpr const char* kUnknown = "未知";
constexpr const char* kHint = "使用 chatHistory_getMessages 工具并传入会话ID可获取完整对话内容";

// Decodes UTF-8 into UTF-16 by lead-byte pattern. A byte that fits no pattern, or a sequence
// running past the end, becomes U+FFFD and advances one byte.
std::u16string toU16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); len = 2; }
    else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); len = 3; }
    else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    // Code points above the BMP become a surrogate pair; for example U+1F600 leaves 0xF600, giving
    // 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

// Re-encodes UTF-16 as UTF-8, joining valid surrogate pairs back into one code point.
std::string fromU16(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // half a pair left by a cut
    }
    appendUtf8(out, cp);
  }
  return out;
}

// Missing or non-numeric fields read as 0, which timeOrUnknown then shows as unknown.
std::int64_t num(const Json& record, const char* field) { return fieldNumber(record, field).value_or(0); }

// An absent or empty short text falls back to the untitled label.
std::string titleOf(const storage::Chat& chat) {
  std::string s = chat.shortText.value_or("");
  return s.empty() ? std::string(kUntitled) : s;
}

// Zero means no time was recorded.
std::string timeOrUnknown(std::int64_t ms) { return ms ? formatChatTime(ms) : std::string(kUnknown); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Pretty-prints with two-space indent, keeps non-ASCII characters unescaped and replaces invalid
// UTF-8 instead of throwing.
std::string answerJson(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Every other chat, newest `updated` first (stable). A record that is no chat is left out.
std::vector<storage::Chat> otherChats(const std::vector<Json>& all, const std::string& current) {
  std::vector<storage::Chat> out;
  for (const auto& record : all) {
    auto chat = storage::decodeChat(record);
    if (!chat) {
      log::Logger().warn("[chatHistory] 跳过无法读取的会话:", chat.message());
      continue;
    }
    // With an empty `current`, every decodable chat is kept.
    if (current.empty() || chat.value().id != current) out.push_back(std::move(chat.value()));
  }
  // stable_sort keeps the store's order among equal times; chats without `updated` count as 0 and
  // sink to the end.
  std::stable_sort(out.begin(), out.end(),
                   [](const storage::Chat& a, const storage::Chat& b) { return a.updated.value_or(0) > b.updated.value_or(0); });
  return out;
}

// Only an integer value is taken; strings, floats or a missing field give the fallback.
std::int64_t intParam(const Json& input, const char* field, std::int64_t fallback) {
  auto it = input.find(field);
  return it != input.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// `required` is written only when non-empty, so the list tool's schema has no such key.
Json schema(Json properties, std::vector<std::string> required) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

}  // namespace

// Counts in UTF-16 units: with n = 3, "abcd" becomes "abc..." while "abc" comes back unchanged. A
// cut through a surrogate pair leaves half a pair, which fromU16 turns into U+FFFD.
std::string truncateWithEllipsis(std::string_view text, std::size_t n) {
  auto u = toU16(text);
  if (u.size() <= n) return std::string(text);
  return fromU16(std::u16string_view(u).substr(0, n)) + "...";
}

// Centres a window of n units on the first case-insensitive hit. With n = 200, a 4-unit query
// found at unit 150 gives half = 98, start = 52 and end = 252, or the text's length if shorter.
// Without a hit it falls back to the plain cut of the trimmed text.
std::string snippetAround(std::string_view text, std::string_view query, std::size_t n) {
  std::string trimmed = storage::trimText(text);
  if (trimmed.empty()) return {};
  auto original = toU16(trimmed);
  auto lowered = toU16(storage::toLowerText(trimmed));
  auto needle = toU16(storage::toLowerText(query));
  auto i = lowered.find(needle);
  if (i == std::u16string::npos) return truncateWithEllipsis(trimmed, n);
  std::size_t q = needle.size();
  std::size_t half = n > q ? (n - q) / 2 : 0;
  std::size_t start = i > half ? i - half : 0;
  std::size_t end = std::min(original.size(), start + n);
  return fromU16(std::u16string_view(original).substr(start, end - start));
}

// Milliseconds are truncated to whole seconds and shown in the process's local time zone.
std::string formatChatTime(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &tm);
  return buf;
}

ToolDefinition chatHistorySearchTool(storage::ChatRepository& chats, storage::MessageRepository& messages) {
  ToolDefinition t;
  t.title = "Chat History · Search";
  t.description =
      "在所有历史会话中按关键词搜索聊天记录，返回匹配的会话列表。可用于查找之前讨论过的话题、查找特定问题的解决方案或回顾历史对话。";
  t.inputSchema = schema(
      {{"query", {{"type", "string"}, {"minLength", 1}, {"description", "要搜索的关键词，将在会话标题、消息内容中进行匹配。"}}},
       {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"description", "最大返回结果数量，默认为 10，最大为 50。"}}},
       {"includeMessages",
        {{"type", "boolean"}, {"description", "是否在消息内容中搜索，默认为 true。设为 false 则仅搜索会话标题。"}}}},
      {"query"});
  t.validationTexts["query"] = "请输入搜索关键词。";
  // Title and preview are matched first, then message bodies, with both passes sharing one limit.
  t.execute = [&chats, &messages](const Json& input, const ToolExecutionContext& ctx, ToolDone done) -> ToolCancel {
    const std::string current = ctx.chatId;
    const std::string query = storage::trimText(fieldText(input, "query"));
    if (query.empty()) {
      done("搜索未执行：请输入有效的搜索关键词。");
      return {};
    }
    const std::string needle = storage::toLowerText(query);
    // Defaults to 10 and is capped at 50 whatever the schema allowed through.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::int64_t>(intParam(input, "limit", 10), 50));
    // Message search stays on unless `includeMessages` is present and is the boolean false.
    const bool searchMessages = !(input.contains("includeMessages") && input["includeMessages"].is_boolean() &&
                                  !input["includeMessages"].get<bool>());
    auto fail = [done](const std::string& message) {
      log::Logger().error("[chatHistorySearchTool] 执行失败:", message);
      done("搜索历史对话失败：" + (message.empty() ? std::string("未知错误") : message));
    };
    auto all = chats.getAllChats();
    if (!all) {
      fail(all.message());
      return {};
    }
    std::vector<storage::Chat> list = otherChats(all.value(), current);
    struct Hit {
      storage::Chat chat;
      std::string snippet;
      bool title;
    };
    std::vector<Hit> hits;
    // The list is newest first, so when the limit is reached the newest matching chats are the
    // ones kept.
    for (const auto& c : list) {
      if (hits.size() >= limit) break;
      std::string shortText = c.shortText.value_or("");
      std::string preview = c.lastMsgPreview.value_or("");
      bool inTitle = storage::toLowerText(shortText).find(needle) != std::string::npos;
      bool inPreview = storage::toLowerText(preview).find(needle) != std::string::npos;
      // The snippet comes from the title when it matched, otherwise from the last-message preview.
      if (inTitle || inPreview) hits.push_back({c, snippetAround(inTitle ? shortText : preview, query), true});
    }
    // Message pass: one chat after another until enough results are held.
    for (std::size_t i = 0; searchMessages && i < list.size() && hits.size() < limit; ++i) {
      const storage::Chat& chat = list[i];
      // A chat already found in the first pass is not searched again, so no chat appears twice.
      if (std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.chat.id == chat.id; })) continue;
      auto found = messages.getChatMessages(chat.id);
      // A failure reading any single chat's messages abandons the whole search with a failure
      // answer.
      if (!found) {
        fail(found.message());
        return {};
      }
      // Only the first matching message per chat yields a hit.
      for (const auto& m : found.value()) {
        std::string text = storage::contentPreview(m.contains("content") ? m["content"] : Json());
        if (storage::toLowerText(text).find(needle) == std::string::npos) continue;
        hits.push_back({chat, snippetAround(text, query), false});
        break;
      }
    }
    if (hits.empty()) {
      done("未找到包含 " + quoted(query) + " 的历史对话。");
      return {};
    }
    Json results = Json::array();
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& h = hits[i];
      // Numbering starts at 1 in hit order.
      results.push_back(Json{{"序号", i + 1},
                             {"会话ID", h.chat.id},
                             {"标题", titleOf(h.chat)},
                             {"匹配类型", h.title ? "标题匹配" : "消息匹配"},
                             {"匹配片段", h.snippet},
                             {"最后消息时间", timeOrUnknown(h.chat.lastMsgTime.value_or(0))},
                             {"消息数量", h.chat.messageCount.value_or(0)}});
    }
    done(answerJson(Json{{"总结", "找到 " + std::to_string(hits.size()) + " 个包含 " + quoted(query) + " 的历史对话"},
                         {"结果", results},
                         {"提示", kHint}}));
    return {};
  };
  return t;
}

ToolDefinition chatHistoryGetMessagesTool(storage::ChatRepository& chats, storage::MessageRepository& messages) {
  ToolDefinition t;
  t.title = "Chat History · Get Messages";
  t.description = "获取指定会话的完整消息历史。需要提供会话ID（可通过 chatHistory_search 或 chatHistory_listChats 获取）。";
  t.inputSchema = schema(
      {{"chatId", {{"type", "string"}, {"minLength", 1}, {"description", "要获取消息的会话ID。"}}},
       {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"description", "最大返回消息数量，默认为 50，最大为 100。"}}},
       {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "分页偏移量，默认为 0，从最新消息开始。"}}}},
      {"chatId"});
  t.validationTexts["chatId"] = "请输入会话ID。";
  t.execute = [&chats, &messages](const Json& input, const ToolExecutionContext& ctx, ToolDone done) -> ToolCancel {
    const std::string chatId = fieldText(input, "chatId");
    // The run's own chat is refused; an empty context chat id disables this check.
    if (!ctx.chatId.empty() && chatId == ctx.chatId) {
      done("无法读取当前会话的历史记录，请指定其他会话ID。");
      return {};
    }
    // Limit defaults to 50 with a cap of 100; a negative offset is raised to 0.
    const auto limit = static_cast<std::size_t>(std::min<std::int64_t>(intParam(input, "limit", 50), 100));
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(intParam(input, "offset", 0), 0));
    auto fail = [done](const std::string& message) {
      log::Logger().error("[chatHistoryGetMessagesTool] 执行失败:", message);
      done("获取会话消息失败：" + (message.empty() ? std::string("未知错误") : message));
    };
    auto found = chats.getChatById(chatId);
    if (!found) {
      fail(found.message());
      return {};
    }
    // A successful lookup with an empty value means no chat has that id, which is answered as not
    // found rather than as a failure.
    if (!found.value()) {
      done("未找到ID为 " + quoted(chatId) + " 的会话。请确认会话ID是否正确。");
      return {};
    }
    auto decoded = storage::decodeChat(*found.value());
    if (!decoded) {
      fail(decoded.message());
      return {};
    }
    const storage::Chat chat = std::move(decoded.value());
    auto stored = messages.getChatMessages(chatId);
    if (!stored) {
      fail(stored.message());
      return {};
    }
    std::vector<Json> list = std::move(stored.value());
    // Reversed so offset 0 is the newest message. With 120 messages, offset 50 and limit 50,
    // reversed indices 50 to 99 are returned and numbered 51 to 100.
    std::reverse(list.begin(), list.end());
    const std::size_t total = list.size();
    std::vector<Json> page;
    for (std::size_t i = offset; i < total && i < offset + limit; ++i) page.push_back(list[i]);
    // Empty both when the chat has no messages and when the offset is at or past the total.
    if (page.empty()) {
      done("会话 " + quoted(titleOf(chat)) + " 暂无消息记录。");
      return {};
    }
    Json items = Json::array();
    for (std::size_t i = 0; i < page.size(); ++i) {
      const auto& m = page[i];
      std::string role = fieldText(m, "role");
      std::string label = role == "user" ? "用户" : role == "assistant" ? "助手" : role;
      items.push_back(Json{{"序号", offset + i + 1},
                           {"角色", label},
                           {"内容", truncateWithEllipsis(storage::contentPreview(m.contains("content") ? m["content"] : Json()), 1000)},
                           {"时间", formatChatTime(num(m, "timestamp"))}});
    }
    done(answerJson(Json{{"会话信息",
                          {{"会话ID", chat.id},
                           {"标题", titleOf(chat)},
                           {"创建时间", timeOrUnknown(chat.time.value_or(0))},
                           {"消息总数", total}}},
                         {"消息列表", items},
                         {"分页信息",
                          {{"当前偏移", offset},
                           {"返回数量", page.size()},
                           {"总消息数", total},
                           {"是否有更多", offset + page.size() < total}}}}));
    return {};
  };
  return t;
}

ToolDefinition chatHistoryListChatsTool(storage::ChatRepository& chats) {
  ToolDefinition t;
  t.title = "Chat History · List Chats";
  t.description = "列出所有历史会话，按最后更新时间排序。用于浏览历史对话列表或获取会话ID以进一步查看详细内容。";
  t.inputSchema = schema(
      {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"description", "最大返回会话数量，默认为 20，最大为 50。"}}},
       {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "分页偏移量，默认为 0。"}}}},
      {});
  t.execute = [&chats](const Json& input, const ToolExecutionContext& ctx, ToolDone done) -> ToolCancel {
    const std::string current = ctx.chatId;
    // Limit defaults to 20 and is capped at 50; a negative offset becomes 0.
    const auto limit = static_cast<std::size_t>(std::min<std::int64_t>(intParam(input, "limit", 20), 50));
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(intParam(input, "offset", 0), 0));
    auto all = chats.getAllChats();
    if (!all) {
      log::Logger().error("[chatHistoryListChatsTool] 执行失败:", all.message());
      done("获取会话列表失败：" + (all.message().empty() ? std::string("未知错误") : all.message()));
      return {};
    }
    auto list = otherChats(all.value(), current);
    const std::size_t total = list.size();
    Json items = Json::array();
    // The page is taken from the sorted list, so numbering (i + 1) stays absolute across pages.
    for (std::size_t i = offset; i < total && i < offset + limit; ++i) {
      const auto& c = list[i];
      items.push_back(Json{{"序号", i + 1},
                           {"会话ID", c.id},
                           {"标题", titleOf(c)},
                           {"最后消息预览", truncateWithEllipsis(c.lastMsgPreview.value_or(""), 50)},
                           {"最后消息时间", timeOrUnknown(c.lastMsgTime.value_or(0))},
                           {"消息数量", c.messageCount.value_or(0)}});
    }
    // No chats and an offset past the end both produce the same empty answer.
    if (items.empty()) {
      done("暂无历史对话记录。");
      return {};
    }
    done(answerJson(Json{{"总结", "共有 " + std::to_string(total) + " 个历史对话"},
                         {"会话列表", items},
                         {"分页信息",
                          {{"当前偏移", offset},
                           {"返回数量", items.size()},
                           {"总会话数", total},
                           {"是否有更多", offset + items.size() < total}}},
                         {"提示", kHint}}));
    return {};
  };
  return t;
}

// The tools keep references to both repositories, which must outlive the registered tools.
void registerChatHistoryTools(BuiltInTools& tools, storage::ChatRepository& chats, storage::MessageRepository& messages) {
  tools.add("chatHistory_search", chatHistorySearchTool(chats, messages));
  tools.add("chatHistory_getMessages", chatHistoryGetMessagesTool(chats, messages));
  tools.add("chatHistory_listChats", chatHistoryListChatsTool(chats));
}

}  // namespace zv::tools
