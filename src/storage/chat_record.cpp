/*
 * Converts conversation records between JSON and the typed Chat. decodeChat rejects input without
 * a usable id or with an unknown reasoningStrength, reads the other fields through the
 * record_fields helpers, and keeps the input JSON in stored. encode starts from that stored JSON,
 * so unknown fields and their order survive, and then overwrites each known field from the struct.
 * The kStrengths table is the one mapping between the enum and its stored names and is used in
 * both directions.
 */
#include "storage/chat_record.hpp"

#include <array>
#include <utility>

#include "storage/record_fields.hpp"

namespace zv::storage {

namespace rf = record_fields;

namespace {
// Both lookups scan this table, so an enum value without a row here has the empty name and cannot
// be parsed back.
constexpr std::array<std::pair<ReasoningStrength, std::string_view>, 4> kStrengths{{
    {ReasoningStrength::Default, "default"},
    {ReasoningStrength::Low, "low"},
    {ReasoningStrength::Medium, "medium"},
    {ReasoningStrength::High, "high"},
}};

// Every decoding failure has the data kind.
Error bad(std::string what) { return Error{std::move(what), StoreError::Kind::data}; }
}  // namespace

std::string_view reasoningStrengthName(ReasoningStrength strength) {
  for (const auto& [s, name] : kStrengths)
    if (s == strength) return name;
  // A value missing from the table yields an empty view.
  return {};
}

std::optional<ReasoningStrength> parseReasoningStrength(std::string_view name) {
  for (const auto& [s, n] : kStrengths)
    if (n == name) return s;
  return std::nullopt;
}

Result<Chat> decodeChat(const Json& json) {
  if (!json.is_object()) return bad("a chat must be an object");
  Chat c;
  auto id = rf::readText(json, "id");
  if (!id || id->empty()) return bad("a chat has no id");
  c.id = *id;
  // A null reasoningStrength counts as unset. A non-string or an unknown name fails, and the
  // dumped value is quoted in the message, as in `chat c1: unknown reasoningStrength "max"`.
  if (auto it = json.find("reasoningStrength"); it != json.end() && !it->is_null()) {
    auto parsed = it->is_string() ? parseReasoningStrength(it->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) return bad("chat " + c.id + ": unknown reasoningStrength " + it->dump());
    c.reasoningStrength = parsed;
  }
  c.shortText = rf::readText(json, "short");
  c.time = rf::readInteger(json, "time");
  c.updated = rf::readInteger(json, "updated");
  c.lastMsgPreview = rf::readText(json, "lastMsgPreview");
  c.lastMsgTime = rf::readInteger(json, "lastMsgTime");
  c.messageCount = rf::readInteger(json, "messageCount");
  c.pinned = rf::readFlag(json, "pinned");
  c.systemPrompt = rf::readText(json, "systemPrompt");
  c.historyMsgCount = rf::readInteger(json, "historyMsgCount");
  c.temperature = rf::readNumber(json, "temperature");
  c.maxTokens = rf::readInteger(json, "maxTokens");
  c.topP = rf::readNumber(json, "topP");
  c.frequencyPenalty = rf::readNumber(json, "frequencyPenalty");
  c.memoryTable = rf::readValue(json, "memoryTable");
  c.model = rf::readText(json, "model");
  c.provider = rf::readText(json, "provider");
  c.knowledgeBasePath = rf::readText(json, "knowledgeBasePath");
  // The whole input is kept so that encode can write back the fields this struct does not model.
  c.stored = json;
  return c;
}

Json encode(const Chat& c) {
  // A new chat has a null stored value, so it starts from an empty object.
  Json out = c.stored.is_object() ? c.stored : Json::object();
  // The id is always written, even when it differs from the stored one.
  out["id"] = c.id;
  rf::writeText(out, "short", c.shortText);
  rf::writeInteger(out, "time", c.time);
  rf::writeInteger(out, "updated", c.updated);
  rf::writeText(out, "lastMsgPreview", c.lastMsgPreview);
  rf::writeInteger(out, "lastMsgTime", c.lastMsgTime);
  rf::writeInteger(out, "messageCount", c.messageCount);
  rf::writeFlag(out, "pinned", c.pinned);
  rf::writeText(out, "systemPrompt", c.systemPrompt);
  rf::writeInteger(out, "historyMsgCount", c.historyMsgCount);
  rf::writeNumber(out, "temperature", c.temperature);
  rf::writeInteger(out, "maxTokens", c.maxTokens);
  rf::writeNumber(out, "topP", c.topP);
  rf::writeNumber(out, "frequencyPenalty", c.frequencyPenalty);
  rf::writeValue(out, "memoryTable", c.memoryTable);
  rf::writeText(out, "model", c.model);
  rf::writeText(out, "provider", c.provider);
  if (c.reasoningStrength) {
    out["reasoningStrength"] = reasoningStrengthName(*c.reasoningStrength);
  } else if (auto it = out.find("reasoningStrength"); it != out.end() && it->is_string()) {
    out.erase(it);
  }
  rf::writeText(out, "knowledgeBasePath", c.knowledgeBasePath);
  return out;
}

}  // namespace zv::storage
