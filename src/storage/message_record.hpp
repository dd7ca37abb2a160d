#pragma once
// A chat message (`zv_messages`) as a typed record, with its status, role and tool call.
//
// A record decoded from JSON keeps that JSON (`stored`): encoding it again writes the
// typed fields back in their stored positions and leaves every field this version does
// not know as it was, so older and newer data lose nothing on the way through. A new
// record (no `stored`) is written in the canonical field order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/result.hpp"
#include "util/json.hpp"

namespace zv::storage {

enum class MessageStatus { Idle, Waiting, Thinking, Generating, Completed, Error };
enum class MessageRole { User, Assistant, Tool };

std::string_view statusName(MessageStatus status);
std::optional<MessageStatus> parseMessageStatus(std::string_view name);
std::string_view roleName(MessageRole role);
std::optional<MessageRole> parseMessageRole(std::string_view name);

// The tool call a tool message records.
struct ToolInvocation {
  std::string toolCallId;
  std::string toolName;  // the display name
  Json input;            // the model's arguments; null: absent
  Json output;           // the typed ToolOutput; null: absent
  std::optional<bool> providerExecuted;
  std::optional<std::string> title;
  Json stored;  // the JSON it was read from; null for a new one
};

struct Message {
  std::string id;
  std::optional<std::string> chatId;  // records handed to the page go without
  Json content;                       // a text, one image reference or a list; null: absent
  std::optional<std::string> shortText;  // `short`
  MessageRole role = MessageRole::User;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  MessageStatus status = MessageStatus::Completed;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> thinkContent;
  Json usage;     // null: absent
  Json raw;       // null: absent
  Json messages;  // null: absent
  std::optional<ToolInvocation> toolInvocation;
  std::optional<std::string> errorMsg;
  Json stored;  // the JSON it was read from; null for a new one
};

// Fails, naming the record and the field, when the JSON is not an object, `id` is not a
// non-empty text, or `role` or `status` is missing or not one of their names.
Result<ToolInvocation> decodeToolInvocation(const Json& json);
Result<Message> decodeMessage(const Json& json);
Json encode(const ToolInvocation& invocation);
Json encode(const Message& message);

}  // namespace zv::storage
