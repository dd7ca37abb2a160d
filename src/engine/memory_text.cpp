/*
 * Provides the text side of memory generation. It picks the model and key from settings, orders
 * conversations newest first, collects their user messages under a UTF-16 length budget, and
 * builds the system and user texts sent to the model.
 */
#include "engine/memory_text.hpp"

#include <algorithm>

#include "providers/provider_registry.hpp"
#include "storage/text.hpp"

namespace zv::engine {

namespace {

// Missing, non-string or blank values give empty text, which callers treat as unset.
std::string setting(const Json& settings, const char* key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? storage::trimText(it->get<std::string>()) : std::string();
}

std::int64_t chatTime(const Json& chat) {
  // lastMsgTime wins over time. A chat with neither gets 0 and so sorts last.
  for (const char* field : {"lastMsgTime", "time"}) {
    auto it = chat.find(field);
    if (it != chat.end() && it->is_number()) return it->get<std::int64_t>();
  }
  return 0;
}

// A user message's text: a string as it is, the string items of a list joined by spaces.
std::string userText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    // A non-string item still adds its space, so ["a", 5, "b"] gives "a  b" with two spaces.
    if (!first) out += ' ';
    first = false;
    if (item.is_string()) out += item.get<std::string>();
  }
  return out;
}

std::string joinLines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

providers::ModelClientConfig resolveMemoryModel(const Json& settings, const ProviderLookup& lookup) {
  const bool separate = settings.is_object() && settings.value("enableSeparateMemoryModel", false);
  const std::string memoryProvider = setting(settings, "memoryProvider");
  const std::string memoryModel = setting(settings, "memoryModel");
  const std::string currentProvider = setting(settings, "currentProvider");
  const std::string currentModel = setting(settings, "currentModel");

  providers::ModelClientConfig config;
  // Provider and model fall back separately. With the switch on and only memoryModel set, the
  // provider comes from currentProvider, and then from kDefaultProvider if that is also empty.
  config.provider = separate && !memoryProvider.empty() ? memoryProvider
                    : !currentProvider.empty()          ? currentProvider
                                                        : std::string(kDefaultProvider);
  config.model = separate && !memoryModel.empty() ? memoryModel
                 : !currentModel.empty()          ? currentModel
                                                  : std::string(kDefaultModel);
  auto record = lookup ? lookup(config.provider) : std::nullopt;
  // No lookup or an unknown provider leaves apiKey and baseURL unset. An empty stored key also
  // leaves apiKey unset.
  if (record && !record->apiKey.empty()) config.apiKey = record->apiKey;
  if (record) config.baseURL = providers::getEffectiveBaseUrl(&*record);
  config.temperature = kMemoryTemperature;
  return config;
}

bool memoryModelUsable(const providers::ModelClientConfig& model) {
  if (model.model.empty()) return false;
  // ollama needs no key; any other provider needs a non-empty one.
  return model.provider == "ollama" || (model.apiKey && !model.apiKey->empty());
}

std::vector<std::string> recentChatIds(const std::vector<Json>& chats) {
  std::vector<const Json*> order;
  for (const auto& chat : chats)
    if (chat.is_object() && chat.contains("id") && chat["id"].is_string()) order.push_back(&chat);
  // Newest first; stable_sort keeps the input order among chats with equal times.
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) { return chatTime(*a) > chatTime(*b); });
  std::vector<std::string> ids;
  for (const Json* chat : order) {
    // At most kMemoryChats ids are kept.
    if (ids.size() == kMemoryChats) break;
    ids.push_back((*chat)["id"].get<std::string>());
  }
  return ids;
}

std::optional<std::string> collectRecentUserMessages(const std::vector<std::string>& chatIds,
                                                     const Json& messagesByChat) {
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (const auto& id : chatIds) {
    auto list = messagesByChat.is_object() ? messagesByChat.find(id) : messagesByChat.end();
    if (list != messagesByChat.end() && list->is_array()) {
      for (const auto& message : *list) {
        if (!message.is_object() || message.value("role", std::string()) != "user") continue;
        std::string text = userText(message.contains("content") ? message["content"] : Json());
        if (storage::isBlank(text)) continue;
        // Each message is cut to kMemoryPieceUnits before counting, and lengths are measured in
        // UTF-16 units.
        std::string piece = storage::cutWithEllipsis(text, kMemoryPieceUnits);
        std::size_t units = storage::utf16Length(piece);
        // Only this conversation stops here. The next one is still tried while the total is below
        // the budget, so a shorter message there may still fit.
        if (total + units > kMemoryBudgetUnits) break;  // the rest of this conversation is left out
        pieces.push_back(std::move(piece));
        total += units;
      }
    }
    if (total >= kMemoryBudgetUnits) break;
  }
  // No non-blank user text in any chosen conversation gives nothing.
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += kMemoryPieceSeparator;
    out += pieces[i];
  }
  return out;
}

std::string memorySystemPrompt(const std::string& existing) {
  // Blank existing memory selects the first-time extraction prompt. Otherwise the prompt asks to
  // merge old and new information.
  if (storage::isBlank(existing)) {
    return joinLines({
        "你是一个记忆助手。请根据用户的聊天历史，提取关于该用户的关键信息，生成一段简洁的记忆摘要。"
        "这段记忆将用于在后续对话中帮助 AI 更好地了解用户。",
        "",
        "要求：",
        "- 提取用户的偏好、习惯、背景信息、常见需求等",
        "- 使用第三人称（\"用户\"）描述，例如\"用户是一名前端开发者\"、\"用户偏好使用 TypeScript\"",
        "- 简洁明了，按要点分行",
        "- 不要包含具体的对话内容，只提取有价值的用户特征",
        "- 总长度控制在 500 字以内",
    });
  }
  return joinLines({
      "你是一个记忆助手。请根据已有的记忆和新的聊天历史，更新关于该用户的记忆摘要。"
      "这段记忆将用于在后续对话中帮助 AI 更好地了解用户。",
      "",
      "要求：",
      "- 保留已有记忆中仍然有效的信息",
      "- 整合新聊天中发现的用户特征",
      "- 如果新信息与旧信息矛盾，以新信息为准",
      "- 使用第三人称（\"用户\"）描述，例如\"用户是一名前端开发者\"、\"用户偏好使用 TypeScript\"",
      "- 简洁明了，按要点分行",
      "- 总长度控制在 500 字以内",
  });
}

std::string memoryUserMessage(const std::string& existing, const std::string& collected) {
  // With no existing memory, only the collected messages are sent. Otherwise the old memory comes
  // first, followed by the new messages.
  if (storage::isBlank(existing)) return "以下是用户最近的聊天发言：\n" + collected;
  return "已有记忆：\n" + existing + "\n\n新的聊天记录中用户的发言：\n" + collected;
}

}  // namespace zv::engine
