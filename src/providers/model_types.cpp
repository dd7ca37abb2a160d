/*
 * Turns the shared usage, error and stream event types into JSON objects. ModelUsage::toJson
 * reports each count as a number or null, derives a total, and repeats two counts under flat keys.
 * StreamEvent::toJson writes the name from eventTypeName, then only the fields its event type
 * carries, nesting the usage or error JSON for finish and error events.
 */
#include "providers/model_types.hpp"

namespace zv::providers {

namespace {
// An absent count becomes JSON null rather than a missing key, so every usage key is always
// present in the output.
Json opt(const std::optional<long>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

std::optional<long> ModelUsage::totalTokens() const {
  // The total is null only when both sides are unknown; with one side known the other counts as
  // zero, so 120 input and no output gives 120.
  if (!inputTokens && !outputTokens) return std::nullopt;
  return inputTokens.value_or(0) + outputTokens.value_or(0);
}

Json ModelUsage::toJson() const {
  // Cache reads and reasoning tokens are each written twice: nested in the details objects and
  // again under the flat keys cachedInputTokens and reasoningTokens.
  return Json{{"inputTokens", opt(inputTokens)},
              {"inputTokenDetails",
               {{"noCacheTokens", opt(noCacheTokens)},
                {"cacheReadTokens", opt(cacheReadTokens)},
                {"cacheWriteTokens", opt(cacheWriteTokens)}}},
              {"outputTokens", opt(outputTokens)},
              {"outputTokenDetails", {{"textTokens", opt(textTokens)}, {"reasoningTokens", opt(reasoningTokens)}}},
              {"totalTokens", opt(totalTokens())},
              {"reasoningTokens", opt(reasoningTokens)},
              {"cachedInputTokens", opt(cacheReadTokens)},
              {"raw", raw}};
}

Json ModelError::toJson() const {
  Json h = Json::object();
  // Headers is a list of pairs, so a header name that repeats keeps only its last value in this
  // object.
  for (const auto& [k, v] : headers) h[k] = v;
  return Json{{"message", message}, {"url", url}, {"statusCode", status}, {"responseHeaders", h},
              {"responseBody", body}, {"isRetryable", retryable}};
}

std::string_view eventTypeName(StreamEvent::Type type) {
  using T = StreamEvent::Type;
  switch (type) {
    case T::TextStart: return "text-start";
    case T::TextDelta: return "text-delta";
    case T::TextEnd: return "text-end";
    case T::ReasoningStart: return "reasoning-start";
    case T::ReasoningDelta: return "reasoning-delta";
    case T::ReasoningEnd: return "reasoning-end";
    case T::ToolInputStart: return "tool-input-start";
    case T::ToolInputDelta: return "tool-input-delta";
    case T::ToolInputEnd: return "tool-input-end";
    case T::ToolCall: return "tool-call";
    case T::ResponseMetadata: return "response-metadata";
    case T::Finish: return "finish";
    case T::Error: return "error";
  }
  // Reached only for a value outside the listed enumerators, which then falls back to the error
  // name.
  return "error";
}

Json StreamEvent::toJson() const {
  using T = StreamEvent::Type;
  Json j{{"type", eventTypeName(type)}};
  switch (type) {
    case T::TextStart: case T::TextEnd: case T::ReasoningStart: case T::ReasoningEnd: case T::ToolInputEnd:
      j["id"] = id; break;
    case T::TextDelta: case T::ReasoningDelta: case T::ToolInputDelta:
      j["id"] = id; j["delta"] = delta; break;
    case T::ToolInputStart:
      j["id"] = id; j["toolName"] = toolName; break;
    case T::ToolCall:
      // Tool calls put their id under toolCallId, while the segment events use id.
      j["toolCallId"] = id; j["toolName"] = toolName; j["input"] = input;
      // Provider metadata is left out entirely when null instead of being written as null.
      if (!providerMetadata.is_null()) j["providerMetadata"] = providerMetadata;
      break;
    case T::ResponseMetadata:
      // The response id comes from responseId, not from the segment id field, though both use the
      // "id" key.
      j["id"] = responseId; j["modelId"] = modelId; break;
    case T::Finish:
      j["finishReason"] = finishReason; j["usage"] = usage.toJson(); break;
    case T::Error:
      // An Error event with no attached error still gets an "error" key, set to null.
      j["error"] = error ? error->toJson() : Json(nullptr); break;
  }
  return j;
}

}  // namespace zv::providers
