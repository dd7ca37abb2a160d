#pragma once
// A conversation (`zv_chats`) as a typed record. As with messages, a record decoded from
// JSON keeps that JSON, so encoding it again keeps the stored field order and every field
// this version does not know.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/result.hpp"
#include "util/json.hpp"

namespace zv::storage {

enum class ReasoningStrength { Default, Low, Medium, High };

std::string_view reasoningStrengthName(ReasoningStrength strength);
std::optional<ReasoningStrength> parseReasoningStrength(std::string_view name);

struct Chat {
  std::string id;
  std::optional<std::string> shortText;  // `short`: the title; "" is untitled
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> updated;
  std::optional<std::string> lastMsgPreview;
  std::optional<std::int64_t> lastMsgTime;
  std::optional<std::int64_t> messageCount;
  std::optional<bool> pinned;
  std::optional<std::string> systemPrompt;
  std::optional<std::int64_t> historyMsgCount;
  std::optional<double> temperature;
  std::optional<std::int64_t> maxTokens;
  std::optional<double> topP;
  std::optional<double> frequencyPenalty;
  Json memoryTable;  // list of { keyword, content }; null: absent
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<ReasoningStrength> reasoningStrength;
  std::optional<std::string> knowledgeBasePath;
  Json stored;  // the JSON it was read from; null for a new one
};

// Fails, naming the chat and the field, when the JSON is not an object, `id` is not a
// non-empty text, or `reasoningStrength` is present but not one of its names.
Result<Chat> decodeChat(const Json& json);
Json encode(const Chat& chat);

}  // namespace zv::storage
