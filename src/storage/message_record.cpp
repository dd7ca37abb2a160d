/*
 * Converts chat messages and their tool calls between JSON records and typed structs, and maps
 * status and role enums to and from their stored names through two small tables. Decoding checks
 * the required fields, reads the optional ones through the record_fields helpers and keeps the
 * source JSON in `stored`. Encoding starts from that `stored` object, so keys it does not name
 * stay, and then overwrites the typed fields.
 */
#include "storage/message_record.hpp"

#include <array>
#include <utility>

#include "storage/record_fields.hpp"

namespace zv::storage {

namespace rf = record_fields;

namespace {
// Each enum value appears once, so statusName and parseMessageStatus undo each other for every
// listed status; both search these tables linearly.
constexpr std::array<std::pair<MessageStatus, std::string_view>, 6> kStatuses{{
    {MessageStatus::Idle, "idle"},
    {MessageStatus::Waiting, "waiting"},
    {MessageStatus::Thinking, "thinking"},
    {MessageStatus::Generating, "generating"},
    {MessageStatus::Completed, "completed"},
    {MessageStatus::Error, "error"},
}};

constexpr std::array<std::pair<MessageRole, std::string_view>, 3> kRoles{{
    {MessageRole::User, "user"},
    {MessageRole::Assistant, "assistant"},
    {MessageRole::Tool, "tool"},
}};

// A value missing from the table gives an empty view rather than failing.
template <class E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [e, name] : table)
    if (e == value) return name;
  return {};
}

// Names match exactly: "completed" gives Completed, but "Completed" gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [e, n] : table)
    if (n == name) return e;
  return std::nullopt;
}

// Every decode failure here carries the data kind of StoreError.
Error bad(std::string what) { return Error{std::move(what), StoreError::Kind::data}; }

// dump keeps the JSON form, so role "bot" on message m1 reports: message m1: unknown role "bot".
std::string quoted(const Json& value) { return value.dump(); }
}  // namespace

std::string_view statusName(MessageStatus status) { return nameOf(kStatuses, status); }
std::optional<MessageStatus> parseMessageStatus(std::string_view name) { return parse(kStatuses, name); }
std::string_view roleName(MessageRole role) { return nameOf(kRoles, role); }
std::optional<MessageRole> parseMessageRole(std::string_view name) { return parse(kRoles, name); }

// Only a non-object fails; a missing toolCallId or toolName decodes as empty text.
Result<ToolInvocation> decodeToolInvocation(const Json& json) {
  if (!json.is_object()) return bad("a tool invocation must be an object");
  ToolInvocation t;
  t.toolCallId = rf::readText(json, "toolCallId").value_or("");
  t.toolName = rf::readText(json, "toolName").value_or("");
  t.input = rf::readValue(json, "input");
  t.output = rf::readValue(json, "output");
  t.providerExecuted = rf::readFlag(json, "providerExecuted");
  t.title = rf::readText(json, "title");
  t.stored = json;
  return t;
}

Json encode(const ToolInvocation& t) {
  // Starting from `stored` keeps every key this function does not write.
  Json out = t.stored.is_object() ? t.stored : Json::object();
  // Call id and name are always written: a tool message is found by its call id.
  out["toolCallId"] = t.toolCallId;
  out["toolName"] = t.toolName;
  rf::writeValue(out, "input", t.input);
  rf::writeValue(out, "output", t.output);
  rf::writeFlag(out, "providerExecuted", t.providerExecuted);
  rf::writeText(out, "title", t.title);
  return out;
}

// Checks run id, then role, then status, so only the first problem found is reported.
Result<Message> decodeMessage(const Json& json) {
  if (!json.is_object()) return bad("a message must be an object");
  Message m;
  auto id = rf::readText(json, "id");
  if (!id || id->empty()) return bad("a message has no id");
  m.id = *id;
  auto role = json.find("role");
  if (role == json.end() || !role->is_string()) return bad("message " + m.id + ": \"role\" is missing");
  auto parsedRole = parseMessageRole(role->get_ref<const std::string&>());
  if (!parsedRole) return bad("message " + m.id + ": unknown role " + quoted(*role));
  m.role = *parsedRole;
  auto status = json.find("status");
  if (status == json.end() || !status->is_string()) return bad("message " + m.id + ": \"status\" is missing");
  auto parsedStatus = parseMessageStatus(status->get_ref<const std::string&>());
  if (!parsedStatus) return bad("message " + m.id + ": unknown status " + quoted(*status));
  m.status = *parsedStatus;

  m.chatId = rf::readText(json, "chatId");
  m.content = rf::readValue(json, "content");
  m.shortText = rf::readText(json, "short");
  m.model = rf::readText(json, "model");
  m.provider = rf::readText(json, "provider");
  m.timestamp = rf::readInteger(json, "timestamp");
  m.thinkContent = rf::readText(json, "thinkContent");
  m.usage = rf::readValue(json, "usage");
  m.raw = rf::readValue(json, "raw");
  m.messages = rf::readValue(json, "messages");
  // A toolInvocation that is not an object is ignored; a failing object one fails the whole
  // message, its error prefixed with the message id.
  if (auto tool = json.find("toolInvocation"); tool != json.end() && tool->is_object()) {
    auto decoded = decodeToolInvocation(*tool);
    if (!decoded) return bad("message " + m.id + ": " + decoded.message());
    m.toolInvocation = std::move(decoded.value());
  }
  m.errorMsg = rf::readText(json, "errorMsg");
  m.stored = json;
  return m;
}

Json encode(const Message& m) {
  Json out = m.stored.is_object() ? m.stored : Json::object();
  out["id"] = m.id;
  rf::writeText(out, "chatId", m.chatId);
  rf::writeValue(out, "content", m.content);
  rf::writeText(out, "short", m.shortText);
  // Role and status are always written, unlike the optional fields the rf helpers handle.
  out["role"] = roleName(m.role);
  rf::writeText(out, "model", m.model);
  rf::writeText(out, "provider", m.provider);
  out["status"] = statusName(m.status);
  rf::writeInteger(out, "timestamp", m.timestamp);
  rf::writeText(out, "thinkContent", m.thinkContent);
  rf::writeValue(out, "usage", m.usage);
  rf::writeValue(out, "raw", m.raw);
  rf::writeValue(out, "messages", m.messages);
  // With no tool call in the struct, an object left over from `stored` is erased, so clearing the
  // field clears the record; a non-object value stays untouched.
  if (m.toolInvocation) {
    out["toolInvocation"] = encode(*m.toolInvocation);
  } else if (auto it = out.find("toolInvocation"); it != out.end() && it->is_object()) {
    out.erase(it);
  }
  rf::writeText(out, "errorMsg", m.errorMsg);
  return out;
}

}  // namespace zv::storage
