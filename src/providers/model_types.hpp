#pragma once
// The uniform request, event and result types shared by every model client.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zv::providers {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a caller hands over to build a client; only the first four fields shape it.
struct ModelClientConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> apiKey;
  std::optional<std::string> baseURL;
  std::optional<double> temperature;
  std::optional<long> maxTokens;
  std::optional<double> topP;
  std::optional<double> frequencyPenalty;
  std::string reasoningStrength = "default";
};

struct ModelPart {
  enum class Type { Text, Image, Reasoning, ToolCall, ToolResult };
  Type type = Type::Text;
  std::string text;       // text, reasoning; for an image its "data:" URL
  std::string mediaType;  // image
  std::string toolCallId;
  std::string toolName;
  Json input;             // tool call input
  Json output;            // tool result: a string or any JSON
  // Tool call: what the service asked to have sent back with the call, as it gave it
  // (for example {"google": {"thoughtSignature": "..."}}); null when nothing.
  Json providerOptions;

  static ModelPart makeText(std::string t) { ModelPart p; p.text = std::move(t); return p; }
  static ModelPart makeImage(std::string dataUrl, std::string media = {}) {
    ModelPart p; p.type = Type::Image; p.text = std::move(dataUrl); p.mediaType = std::move(media); return p;
  }
  static ModelPart makeReasoning(std::string t) { ModelPart p; p.type = Type::Reasoning; p.text = std::move(t); return p; }
  static ModelPart makeToolCall(std::string id, std::string name, Json in) {
    ModelPart p; p.type = Type::ToolCall; p.toolCallId = std::move(id); p.toolName = std::move(name); p.input = std::move(in); return p;
  }
  static ModelPart makeToolResult(std::string id, std::string name, Json out) {
    ModelPart p; p.type = Type::ToolResult; p.toolCallId = std::move(id); p.toolName = std::move(name); p.output = std::move(out); return p;
  }
};

struct ModelMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::vector<ModelPart> parts;
};

struct ToolSpec {
  std::string name;
  std::string description;
  Json inputSchema;
};

struct ModelRequest {
  std::optional<std::string> system;
  std::vector<ModelMessage> messages;
  std::vector<ToolSpec> tools;
  std::optional<double> temperature;
  std::optional<long> maxTokens;
  std::optional<double> topP;
  std::optional<double> frequencyPenalty;
  Json providerOptions = Json::object();  // provider key -> option map
  std::optional<Json> schema;             // structured output, one-shot calls
};

struct ModelUsage {
  std::optional<long> inputTokens;
  std::optional<long> noCacheTokens;
  std::optional<long> cacheReadTokens;
  std::optional<long> cacheWriteTokens;
  std::optional<long> outputTokens;
  std::optional<long> textTokens;
  std::optional<long> reasoningTokens;
  Json raw;  // the service's own usage object

  std::optional<long> totalTokens() const;
  Json toJson() const;
};

// Everything a failed request leaves behind, so the run can show the service's words.
// ModelError::code of a stream chunk that is not valid JSON (its text is in `body`).
inline constexpr const char* kMalformedChunkCode = "malformed-chunk";

struct ModelError {
  std::string message;
  std::string code;  // empty, or a kind the caller tells apart (kMalformedChunkCode)
  std::string url;
  long status = 0;  // 0 when no HTTP answer arrived
  Headers headers;
  std::string body;
  bool retryable = false;
  Json toJson() const;
};

struct StreamEvent {
  enum class Type {
    TextStart, TextDelta, TextEnd,
    ReasoningStart, ReasoningDelta, ReasoningEnd,
    ToolInputStart, ToolInputDelta, ToolInputEnd,
    ToolCall, ResponseMetadata, Finish, Error
  };
  Type type = Type::TextDelta;
  std::string id;          // segment id, or tool call id
  std::string delta;       // text / reasoning / argument text
  std::string toolName;
  Json input;              // complete tool input (ToolCall)
  Json providerMetadata;   // ToolCall: to be sent back with the call in the next step (null when none)
  std::string responseId;  // ResponseMetadata
  std::string modelId;
  std::string finishReason;  // Finish
  ModelUsage usage;
  Json headers;              // Finish of a stream: the response's headers (responseHeadersRecord)
  std::shared_ptr<ModelError> error;  // Error

  Json toJson() const;
};

std::string_view eventTypeName(StreamEvent::Type type);

using EventSink = std::function<void(const StreamEvent&)>;

struct GenerateResult {
  std::string text;
  std::string reasoning;
  std::optional<Json> object;  // parsed structured output
  std::vector<StreamEvent> toolCalls;
  std::string finishReason;
  ModelUsage usage;
  Json response;  // raw response body
};

}  // namespace zv::providers
