#pragma once
// The conversation message: content forms and the small functions every screen and
// the engine share (previews, copies, edits), tool output typing, the Markdown of a
// tool message, reply segments while an answer streams, and turn grouping for display.
//
// Messages are JSON records as stored (`ChatMessage`): field order is the write order
// and optional fields stay absent. Content is a text, one image reference, or a list of
// texts and image references.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/message_record.hpp"
#include "storage/records.hpp"
#include "util/json.hpp"

namespace zv::engine {

// A message's life-cycle state has its home with the typed message record.
using storage::MessageStatus;
using storage::statusName;
// Waiting, thinking and generating: a run still owns the message.
bool isActiveStatus(std::string_view stored);

// ---- Content functions ----

// An item shows as an image when its `type` is "image".
bool isImageItem(const Json& item);
// It can be sent to a model only when its `imageId` is a number.
bool isSendableImage(const Json& item);

std::string contentToText(const Json& content);
std::string contentTextOnly(const Json& content);
Json contentImages(const Json& content);  // always a list
// Nothing (nullopt) when no item remains.
std::optional<Json> contentWithoutImages(const Json& content);
// `before` null means absent.
Json rebuildEditedContent(const Json& before, std::string_view newText);
// Previews and creation-time short texts have their home in the record rules.
using storage::contentPreview;
using storage::generateShortText;

// `short` after an edit: the new text cut to 50 units plus "..." when longer.
std::string editedShortText(std::string_view text);
std::string toolShortText(std::string_view displayName);

// ---- Tool output ----

// A value as text: "" for absent (null), a text as is, else two-space-indented JSON.
std::string valueAsText(const Json& value);
// Typed `ToolOutput`: a record with a text `type` stays; anything else is wrapped.
Json toToolOutput(const Json& raw);

struct ToolMessageFields {
  std::string displayName;
  std::string toolCallId;
  std::optional<std::string> title;
  std::optional<bool> providerExecuted;
  std::optional<Json> input;      // nullopt: absent
  std::optional<Json> rawOutput;  // nullopt: absent
};
std::string toolMessageMarkdown(const ToolMessageFields& fields);
// The model tool message kept in a tool message's `messages`.
Json modelToolMessage(std::string_view toolCallId, std::string_view displayName, const Json& typedOutput);

// ---- Reply parts and segments ----

struct ReplyPart {
  enum class Kind { Text, Reasoning, Tool, StepStart };
  Kind kind = Kind::Text;
  std::string text;        // text or reasoning
  bool streaming = false;  // text or reasoning still streaming
  // Tool parts.
  std::string toolCallId;
  std::string toolName;
  std::string state;  // "input-streaming", "input-available", "output-available", "output-error", "output-denied"
  Json input;         // null when absent
  std::string rawInput;
  Json output;        // null when absent
  std::string errorText;
  bool preliminary = false;
  std::optional<bool> providerExecuted;
  std::optional<std::string> title;
  Json providerMetadata;  // sent back with the call in the next step (null when none)
};

struct ReplySegment {
  std::string text;
  std::string reasoning;
  bool streaming = false;
};

std::vector<ReplySegment> cutReplySegments(const std::vector<ReplyPart>& parts);
MessageStatus replyStatus(const ReplySegment& segment);

}  // namespace zv::engine
