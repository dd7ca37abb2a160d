/*
 * Builds the fixed parts of a title request and checks what comes back. titleTranscript turns up
 * to four non-tool messages into labelled text, and kTitleSystemPrompt with titleSchema describes
 * the JSON object wanted. checkTitleObject validates a structured result, and cleanTitle strips a
 * label prefix and quotes from a free-text answer. titleProviderOptions adds an option only for
 * model ids containing "qwen".
 */
#include "engine/title_text.hpp"

#include "engine/message_model.hpp"
#include "storage/text.hpp"

namespace zv::engine {

// The title is asked for in the conversation's own language: a fixed language would
// title an English conversation in Chinese. The transcript labels are English for the
// same reason (they are the only words of ours the model sees besides this text).
const std::string_view kTitleSystemPrompt =
    "You write titles for conversations. Give the conversation below a concise title that names its "
    "topic: 2 to 8 words, or 5 to 15 characters in Chinese or Japanese. Write the title in the language "
    "the user writes in: a conversation in Chinese gets a Chinese title, one in English an English title, "
    "one in French a French title. No quotes, no final punctuation, no extra words. Answer with the JSON "
    "object {\"title\":\"<title>\"} only (the field name is the English word title) and nothing else.";

namespace {

// Flattens message content. A string is kept as is. An array joins its parts with single spaces,
// writing each non-string part as "[image]", so ["hi", {...}] gives "hi [image]". Anything else,
// null included, becomes "[unknown content]".
std::string transcriptContent(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : content) {
      if (!first) out += ' ';
      first = false;
      out += item.is_string() ? item.get<std::string>() : std::string("[image]");
    }
    return out;
  }
  return "[unknown content]";
}

// substr clamps to the string's length, so a string shorter than the prefix just compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::string titleTranscript(const std::vector<Json>& messages) {
  std::string out;
  int taken = 0;
  for (const auto& m : messages) {
    // Only messages actually written count toward the four, so skipped tool messages do not use up
    // the cap.
    if (taken == 4) break;
    std::string role = m.is_object() && m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
    if (role == "tool") continue;
    // Any role other than user or assistant is labelled Tool, including a missing or non-string
    // role, which reads as empty.
    const char* label = role == "user" ? "User" : role == "assistant" ? "Assistant" : "Tool";
    if (taken > 0) out += "\n\n";
    out += label;
    out += ": ";
    // A message that is not an object, or has no content, passes a null Json, which
    // transcriptContent renders as "[unknown content]".
    out += transcriptContent(m.is_object() && m.contains("content") ? m["content"] : Json());
    ++taken;
  }
  return out;
}

Json titleSchema() {
  return Json{{"type", "object"},
              {"properties", {{"title", {{"type", "string"}, {"minLength", 1}, {"maxLength", 50}}}}},
              {"required", Json::array({"title"})},
              {"additionalProperties", false}};
}

TitleCheck checkTitleObject(const Json& object) {
  if (!object.is_object() || !object.contains("title") || !object["title"].is_string())
    return {std::nullopt, "标题结果格式无效"};
  std::string title = storage::trimText(object["title"].get<std::string>());
  if (title.empty()) return {std::nullopt, "标题为空"};
  // Length is counted in UTF-16 units, so characters outside the Basic Multilingual Plane cost two
  // each toward the 50.
  if (storage::utf16Length(title) > 50) return {std::nullopt, "标题过长"};
  return {title, {}};
}

std::string cleanTitle(std::string_view input) {
  std::string t(input);
  // The ASCII colon and the full-width colon are both tried; at most one prefix is dropped, and
  // the rest is trimmed.
  for (std::string_view colon : {std::string_view(":"), std::string_view("：")}) {
    std::string prefix = std::string("标题") + std::string(colon);
    if (startsWith(t, prefix)) {
      t = storage::trimText(t.substr(prefix.size()));
      break;
    }
  }
  std::size_t start = 0;
  while (start < t.size() && isQuote(t[start])) ++start;
  t = t.substr(start);
  // Trailing quotes and white space, in any mix.
  for (;;) {
    std::string trimmed = storage::trimText(t);
    std::size_t end = trimmed.size();
    while (end > 0 && isQuote(trimmed[end - 1])) --end;
    // The loop stops only when neither the trim nor the quote strip shortened the text.
    if (end == trimmed.size() && trimmed.size() == t.size()) break;
    t = trimmed.substr(0, end);
  }
  return storage::trimText(t);
}

Json titleProviderOptions(std::string_view providerKey, std::string_view modelId) {
  // The match ignores case, so "Qwen-Plus" matches; every other model gets an empty object. The
  // option is nested under the provider key.
  if (storage::toLowerText(modelId).find("qwen") == std::string::npos) return Json::object();
  return Json{{std::string(providerKey), {{"enable_thinking", false}}}};
}

}  // namespace zv::engine
