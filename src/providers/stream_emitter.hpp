#pragma once
// Shared bookkeeping for protocol decoders: opens and closes text and reasoning
// segments, assembles tool calls, remembers finish reason and usage, and emits the
// uniform events in a valid order.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "providers/model_types.hpp"

namespace zv::providers {

class StreamEmitter {
 public:
  explicit StreamEmitter(EventSink sink) : sink_(std::move(sink)) {}

  void text(const std::string& id, std::string_view delta);
  void endText(const std::string& id);
  void reasoning(const std::string& id, std::string_view delta);
  void endReasoning(const std::string& id);

  // Streamed tool calls: start, argument fragments, end. `complete` ends the call
  // once its arguments parse; ending again later is a no-op.
  void toolStart(const std::string& callId, const std::string& name);
  void toolDelta(const std::string& callId, std::string_view fragment, bool completeWhenParsable = false);
  void toolEnd(const std::string& callId, std::optional<std::string> fullArguments = std::nullopt);
  // A call that arrives whole.
  void toolWhole(const std::string& callId, const std::string& name, const Json& input,
                 Json providerMetadata = nullptr);
  bool hasToolCalls() const { return sawToolCall_; }
  bool hasTool(const std::string& callId) const { return tools_.count(callId) > 0; }

  void metadata(std::string_view responseId, std::string_view modelId);
  // An error inside an open stream: reported at once, the finish reason becomes "error".
  void error(std::string message, std::string body = {}, std::string code = {});
  void setFinishReason(std::string reason) { finishReason_ = std::move(reason); }
  const std::string& finishReason() const { return finishReason_; }
  ModelUsage& usage() { return usage_; }

  // Closes every open segment and tool call, then emits the finish event (once).
  void finish();
  bool finished() const { return finished_; }

 private:
  struct Tool {
    std::string name;
    std::string args;
    bool done = false;
    Json providerMetadata{};
  };
  void emit(StreamEvent& ev) { sink_(ev); }
  void simple(StreamEvent::Type type, const std::string& id, std::string_view delta = {});
  void closeTextsExcept(const std::string& keep);
  void closeReasoningsExcept(const std::string& keep);

  EventSink sink_;
  std::set<std::string> openText_;
  std::set<std::string> openReasoning_;
  std::map<std::string, Tool> tools_;
  std::vector<std::string> toolOrder_;
  bool sawToolCall_ = false;
  bool metadataSent_ = false;
  bool errored_ = false;
  bool finished_ = false;
  std::string finishReason_;
  ModelUsage usage_;
};

// Parses argument text of a tool call: an empty text is the empty object; text that
// is not JSON is kept as a JSON string so nothing is lost.
Json parseToolArguments(std::string_view text);

}  // namespace zv::providers
