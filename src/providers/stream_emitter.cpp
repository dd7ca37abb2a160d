/*
 * Turns a protocol's text, reasoning, tool-call, metadata and error signals into the uniform
 * StreamEvent sequence. It tracks which text and reasoning blocks and which tool calls are open,
 * so each block gets one start before its deltas and one end. finish closes everything still open,
 * in a fixed order, before the final Finish event. Repeated starts, ends and finishes do nothing.
 */
#include "providers/stream_emitter.hpp"

namespace zv::providers {

Json parseToolArguments(std::string_view text) {
  // Whitespace-only or empty arguments become an empty object; text that is not valid JSON is
  // passed on as a JSON string.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  if (auto j = parseJson(text)) return *j;
  return Json(std::string(text));
}

void StreamEmitter::simple(StreamEvent::Type type, const std::string& id, std::string_view delta) {
  StreamEvent ev;
  ev.type = type;
  ev.id = id;
  ev.delta.assign(delta);
  emit(ev);
}

void StreamEmitter::closeTextsExcept(const std::string& keep) {
  // Ends each open block whose id differs from `keep` and removes it from the open set.
  for (auto it = openText_.begin(); it != openText_.end();) {
    if (*it == keep) { ++it; continue; }
    simple(StreamEvent::Type::TextEnd, *it);
    it = openText_.erase(it);
  }
}

void StreamEmitter::closeReasoningsExcept(const std::string& keep) {
  for (auto it = openReasoning_.begin(); it != openReasoning_.end();) {
    if (*it == keep) { ++it; continue; }
    simple(StreamEvent::Type::ReasoningEnd, *it);
    it = openReasoning_.erase(it);
  }
}

void StreamEmitter::text(const std::string& id, std::string_view delta) {
  // An empty delta opens nothing, so a block never starts without content.
  if (delta.empty()) return;
  // Answer text closes any open reasoning blocks first, so reasoning ends before the text starts;
  // reasoning does not close text.
  closeReasoningsExcept({});
  if (openText_.insert(id).second) simple(StreamEvent::Type::TextStart, id);
  simple(StreamEvent::Type::TextDelta, id, delta);
}

void StreamEmitter::endText(const std::string& id) {
  if (openText_.erase(id)) simple(StreamEvent::Type::TextEnd, id);
}

void StreamEmitter::reasoning(const std::string& id, std::string_view delta) {
  if (delta.empty()) return;
  // The start event is emitted only when the id is first inserted; later deltas go straight out.
  if (openReasoning_.insert(id).second) simple(StreamEvent::Type::ReasoningStart, id);
  simple(StreamEvent::Type::ReasoningDelta, id, delta);
}

void StreamEmitter::endReasoning(const std::string& id) {
  if (openReasoning_.erase(id)) simple(StreamEvent::Type::ReasoningEnd, id);
}

void StreamEmitter::toolStart(const std::string& callId, const std::string& name) {
  // A repeated call id is ignored, even after that call has ended.
  if (tools_.count(callId)) return;
  closeReasoningsExcept({});
  tools_[callId] = Tool{name, {}, false};
  // Start order is kept so that finish ends the open calls in the order they began.
  toolOrder_.push_back(callId);
  sawToolCall_ = true;
  StreamEvent ev;
  ev.type = StreamEvent::Type::ToolInputStart;
  ev.id = callId;
  ev.toolName = name;
  emit(ev);
}

void StreamEmitter::toolDelta(const std::string& callId, std::string_view fragment, bool completeWhenParsable) {
  auto it = tools_.find(callId);
  if (it == tools_.end() || it->second.done) return;
  if (!fragment.empty()) {
    it->second.args.append(fragment);
    simple(StreamEvent::Type::ToolInputDelta, callId, fragment);
  }
  // Lets a protocol end a call once the argument fragments form JSON: "{\"a\":" does not parse,
  // but adding "1}" does, so the call ends there.
  if (completeWhenParsable && !it->second.args.empty() && parseJson(it->second.args)) toolEnd(callId);
}

void StreamEmitter::toolEnd(const std::string& callId, std::optional<std::string> fullArguments) {
  auto it = tools_.find(callId);
  if (it == tools_.end() || it->second.done) return;
  Tool& t = it->second;
  // Marked done first, so any later delta or end for this id is ignored.
  t.done = true;
  // When nothing was streamed but full arguments were given, they are sent as one delta so
  // listeners see the input.
  if (fullArguments && t.args.empty() && !fullArguments->empty()) {
    t.args = *fullArguments;
    simple(StreamEvent::Type::ToolInputDelta, callId, t.args);
  }
  simple(StreamEvent::Type::ToolInputEnd, callId);
  StreamEvent ev;
  ev.type = StreamEvent::Type::ToolCall;
  ev.id = callId;
  ev.toolName = t.name;
  // Non-empty full arguments take precedence over the accumulated fragments.
  ev.input = parseToolArguments(fullArguments && !fullArguments->empty() ? *fullArguments : t.args);
  ev.providerMetadata = t.providerMetadata;
  emit(ev);
}

void StreamEmitter::toolWhole(const std::string& callId, const std::string& name, const Json& input,
                              Json providerMetadata) {
  toolStart(callId, name);
  // Metadata is attached only while the call is open; a call that already ended keeps its own
  // metadata.
  if (auto it = tools_.find(callId); it != tools_.end() && !it->second.done) {
    it->second.providerMetadata = std::move(providerMetadata);
  }
  // A null input is sent as "{}" so the call still gets an argument delta.
  std::string args = input.is_null() ? "{}" : dumpJson(input);
  toolDelta(callId, args);
  toolEnd(callId);
}

void StreamEmitter::metadata(std::string_view responseId, std::string_view modelId) {
  // Only the first metadata call is emitted.
  if (metadataSent_) return;
  metadataSent_ = true;
  StreamEvent ev;
  ev.type = StreamEvent::Type::ResponseMetadata;
  ev.responseId.assign(responseId);
  ev.modelId.assign(modelId);
  emit(ev);
}

void StreamEmitter::error(std::string message, std::string body, std::string code) {
  // Does not end the stream, but makes finish report "error" as the reason.
  errored_ = true;
  StreamEvent ev;
  ev.type = StreamEvent::Type::Error;
  ev.error = std::make_shared<ModelError>();
  ev.error->message = std::move(message);
  ev.error->code = std::move(code);
  ev.error->body = std::move(body);
  emit(ev);
}

void StreamEmitter::finish() {
  if (finished_) return;
  finished_ = true;
  // toolEnd skips calls that have already ended, so this only closes the ones still open.
  for (const auto& id : toolOrder_) toolEnd(id);
  closeTextsExcept({});
  closeReasoningsExcept({});
  StreamEvent ev;
  ev.type = StreamEvent::Type::Finish;
  // The reason is "error" after any error; otherwise it is the reason recorded earlier, or "other"
  // when none was set.
  ev.finishReason = errored_ ? "error" : (finishReason_.empty() ? "other" : finishReason_);
  ev.usage = usage_;
  emit(ev);
}

}  // namespace zv::providers
