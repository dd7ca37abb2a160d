/*
 * Runs one assistant reply over up to kMaxSteps model calls. Each step streams events through a
 * ThinkTagFilter into onEvent, which builds ReplyParts: text, reasoning, tool calls and step
 * markers. Tools run as their calls arrive. When the stream has closed and no tool is running,
 * maybeEndStep keeps the step's response messages and either starts another step or ends the loop.
 * Visible messages are derived from the parts: handleSnapshot cuts the reply into segments with
 * one assistant message each plus one message per tool call, and appendToOpenSegment takes a
 * cheaper path for plain pieces. All store writes go through enqueue, which merges writes for the
 * same message, and are drained on a later loop turn; finalize or fail queue the closing writes,
 * and finishWith calls onEnd once.
 */
#include "engine/chat_run.hpp"

#include <algorithm>

#include "providers/model_client.hpp"
#include "providers/think_filter.hpp"
#include "storage/repository.hpp"
#include "storage/text.hpp"
#include "tools/tool_input_validation.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv::engine {

using providers::ModelMessage;
using providers::StreamEvent;
using storage::isBlank;

namespace {

const log::Logger& sendLog() {
  static const log::Logger logger("send");
  return logger;
}

// Shortens ids for logs: "call_abc123xyz" gives "123xyz"; ids of six characters or fewer stay
// whole.
std::string lastSix(const std::string& id) { return id.size() > 6 ? id.substr(id.size() - 6) : id; }

// A tool part in one of these states has its answer; "input-streaming" and "input-available" still
// wait.
bool isFinalToolState(const std::string& state) {
  return state == "output-available" || state == "output-error" || state == "output-denied";
}

// Counts messages per role for logs, e.g. {"user":2,"assistant":1}.
Json rolesCount(const std::vector<ModelMessage>& messages) {
  Json counts = Json::object();
  for (const auto& m : messages) counts[m.role] = counts.value(m.role, 0) + 1;
  return counts;
}

// The same count over stored JSON messages; a message without a role is counted under "".
Json rolesCount(const Json& messages) {
  Json counts = Json::object();
  for (const auto& m : messages) {
    std::string role = m.value("role", std::string());
    counts[role] = counts.value(role, 0) + 1;
  }
  return counts;
}

}  // namespace

// Order: a malformed chunk gives fixed text; a JSON body gives error.message or a string error; a
// body that is not JSON is returned whole; then the error's message, then a fixed fallback. A body
// {"error":{"message":"quota"}} gives "quota".
std::string errorTextOf(const providers::ModelError& error) {
  if (error.code == providers::kMalformedChunkCode) return kMalformedChunkText;
  if (!error.body.empty()) {
    if (auto j = parseJson(error.body)) {
      if (j->is_object()) {
        auto e = j->find("error");
        if (e != j->end() && e->is_object()) {
          auto m = e->find("message");
          if (m != e->end() && m->is_string() && !m->get<std::string>().empty()) return m->get<std::string>();
        }
        if (e != j->end() && e->is_string() && !e->get<std::string>().empty()) return e->get<std::string>();
      }
    } else {
      return error.body;
    }
  }
  if (!error.message.empty()) return error.message;
  return "处理失败";
}

ChatRun::ChatRun(Loop& loop, storage::MessageRepository& messages, StreamStarter starter, RunSetup setup)
    : loop_(loop), messages_(messages), starter_(std::move(starter)), setup_(std::move(setup)) {}

// Clearing alive_ and cancelling the stream and running tools keeps late callbacks from acting on
// a destroyed run.
ChatRun::~ChatRun() {
  *alive_ = false;
  if (call_) call_->cancel();
  for (auto& [i, t] : running_)
    if (t.cancel) t.cancel();
}

// Must be called once the run is owned by a shared_ptr: startStep hands out weak_from_this, which
// is empty otherwise, and every stream event would then be dropped.
void ChatRun::start() {
  std::vector<std::string> names = setup_.tools ? setup_.tools->keys() : std::vector<std::string>{};
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  sendLog().info("开始流式响应: chatId=" + setup_.chatId + ", assistantMessageId=" + setup_.assistantMessageId +
                 ", 工具数量=" + std::to_string(names.size()) + ", 工具=[" + joined +
                 "], 最大步数=" + (setup_.tools ? std::to_string(kMaxSteps) : std::string("N/A")));
  sendLog().info("[TOOL-DEBUG] modelMessages 数量: " + std::to_string(setup_.history.size()) +
                 ", 各角色: " + dumpJson(rolesCount(setup_.history)));
  // The first segment is the assistant message created before the run; empty text and reasoning
  // make the first snapshot update it instead of creating another.
  segments_.push_back({setup_.assistantMessageId, "", ""});
  startStep();
}

void ChatRun::startStep() {
  // Per-step flags are reset, and stepFirstPart_ marks where this step's parts begin so that
  // maybeEndStep and onStreamClosed look only at them.
  ++stepCount_;
  streamClosed_ = false;
  stepFinished_ = false;
  stepErrored_ = false;
  step_ = StepRecord{};
  stepFirstPart_ = parts_.size();
  ReplyPart marker;
  marker.kind = ReplyPart::Kind::StepStart;
  parts_.push_back(marker);
  // Segment ids restart with every step's stream.
  textIndex_.clear();
  reasoningIndex_.clear();

  providers::ModelRequest request;
  request.system = setup_.system;
  request.messages = setup_.history;
  // The run's own messages are kept once, as stored; the request gets its copy here.
  for (const auto& m : responseMessagesJson_)
    if (auto mm = modelMessageFromJson(m)) request.messages.push_back(std::move(*mm));
  if (setup_.tools)
    for (const auto& [key, tool] : setup_.tools->entries())
      request.tools.push_back({key, tool.description, tool.inputSchema});
  applyRunOptions(setup_.config, request);

  // Callbacks hold only a weak pointer; once the run is gone they do nothing.
  std::weak_ptr<ChatRun> weak = weak_from_this();
  // The filter is built anew each step, and every raw event passes through it before reaching
  // onEvent.
  filter_ = std::make_unique<providers::ThinkTagFilter>([weak](const StreamEvent& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  call_ = starter_(
      std::move(request),
      [weak](const StreamEvent& ev) {
        if (auto self = weak.lock(); self && self->filter_) (*self->filter_)(ev);
      },
      [weak] {
        if (auto self = weak.lock()) self->onStreamClosed();
      });
}

// Finds the part for an id in the given index or appends a new one; tool parts are never marked
// streaming. The first TextDelta for "t1" appends a part and records its index, and later ones for
// "t1" return it.
std::size_t ChatRun::partFor(const std::string& key, ReplyPart::Kind kind, std::map<std::string, std::size_t>& index) {
  auto it = index.find(key);
  if (it != index.end()) return it->second;
  ReplyPart p;
  p.kind = kind;
  p.streaming = kind != ReplyPart::Kind::Tool;
  parts_.push_back(std::move(p));
  index[key] = parts_.size() - 1;
  return parts_.size() - 1;
}

void ChatRun::onEvent(const StreamEvent& ev) {
  // Events arriving after the loop ended or after Stop change nothing.
  if (loopEnded_ || stopped_) return;
  using T = StreamEvent::Type;
  switch (ev.type) {
    case T::TextStart:
      partFor(ev.id, ReplyPart::Kind::Text, textIndex_);
      handleSnapshot();
      break;
    case T::TextDelta: {
      auto i = partFor(ev.id, ReplyPart::Kind::Text, textIndex_);
      parts_[i].text += ev.delta;
      // textUnits counts UTF-16 units; it is logged as the step's "chars".
      step_.textUnits += storage::utf16Length(ev.delta);
      // A piece that continues the open segment is appended cheaply; otherwise the whole reply is
      // cut again.
      if (!appendToOpenSegment(i, ev.delta)) handleSnapshot();
      break;
    }
    case T::TextEnd:
      parts_[partFor(ev.id, ReplyPart::Kind::Text, textIndex_)].streaming = false;
      handleSnapshot();
      break;
    case T::ReasoningStart:
      partFor(ev.id, ReplyPart::Kind::Reasoning, reasoningIndex_);
      handleSnapshot();
      break;
    case T::ReasoningDelta: {
      auto i = partFor(ev.id, ReplyPart::Kind::Reasoning, reasoningIndex_);
      parts_[i].text += ev.delta;
      step_.reasoning += ev.delta;
      if (!appendToOpenSegment(i, ev.delta)) handleSnapshot();
      break;
    }
    case T::ReasoningEnd:
      parts_[partFor(ev.id, ReplyPart::Kind::Reasoning, reasoningIndex_)].streaming = false;
      handleSnapshot();
      break;
    case T::ToolInputStart: {
      auto i = partFor(ev.id, ReplyPart::Kind::Tool, toolIndex_);
      parts_[i].toolCallId = ev.id;
      parts_[i].toolName = ev.toolName;
      parts_[i].state = "input-streaming";
      handleSnapshot();
      break;
    }
    case T::ToolInputDelta: {
      auto i = partFor(ev.id, ReplyPart::Kind::Tool, toolIndex_);
      parts_[i].rawInput += ev.delta;
      // The raw input is parsed again after each piece; `input` changes only when the text so far
      // is complete JSON.
      if (auto j = parseJson(parts_[i].rawInput)) parts_[i].input = *j;
      handleSnapshot();
      break;
    }
    // Nothing to do here: the complete input arrives with the ToolCall event.
    case T::ToolInputEnd:
      break;
    case T::ToolCall: {
      auto i = partFor(ev.id, ReplyPart::Kind::Tool, toolIndex_);
      auto& p = parts_[i];
      if (p.state == "input-available" || isFinalToolState(p.state)) break;  // a repeated call event
      p.toolCallId = ev.id;
      if (!ev.toolName.empty()) p.toolName = ev.toolName;
      p.input = ev.input;
      p.providerMetadata = ev.providerMetadata;
      p.state = "input-available";
      handleSnapshot();
      executeTool(i);
      break;
    }
    case T::ResponseMetadata:
      if (!ev.responseId.empty()) step_.responseId = ev.responseId;
      if (!ev.modelId.empty()) step_.modelId = ev.modelId;
      break;
    // A step counts as finished only if it also saw no Error event when the stream closes.
    case T::Finish:
      step_.finishReason = ev.finishReason;
      step_.usage = ev.usage;
      if (ev.headers.is_object()) step_.headers = ev.headers;
      stepFinished_ = true;
      break;
    case T::Error: {
      // An Error event without an error object still fails the step, with an empty ModelError.
      providers::ModelError err = ev.error ? *ev.error : providers::ModelError{};
      sendLog().error("[TOOL-DEBUG] onError 回调触发:", err.toJson());
      streamError_ = std::move(err);
      stepErrored_ = true;
      break;
    }
  }
}

// An unknown tool or input that fails validation is answered at once with output-error, so the
// model sees the reason in its next step.
void ChatRun::executeTool(std::size_t i) {
  const ReplyPart& part = parts_[i];
  const tools::ToolDefinition* tool = setup_.tools ? setup_.tools->find(part.toolName) : nullptr;
  if (!tool || !tool->execute) {
    finishTool(i, std::nullopt, "Model tried to call unavailable tool '" + part.toolName + "'.");
    return;
  }
  auto check = tools::validateToolInput(part.toolName, *tool, part.input);
  if (!check.ok) {
    finishTool(i, std::nullopt, check.error);
    return;
  }
  // The entry exists before execute runs, because the answer may come back synchronously inside
  // execute; finishTool then erases it, and the cancel handle is stored only if the tool is still
  // running.
  running_[i] = RunningTool{};
  std::weak_ptr<ChatRun> weak = weak_from_this();
  auto token = std::make_shared<bool>(true);
  tools::ToolCancel cancel;
  tools::ToolExecutionContext context = setup_.context;
  // Preliminary text is shown only while the tool is still running.
  context.preliminary = [weak, i](std::string text) {
    auto self = weak.lock();
    if (self && self->running_.count(i)) self->showPreliminary(i, std::move(text));
  };
  try {
    cancel = tool->execute(check.input, context, [weak, i](std::string text) {
      auto self = weak.lock();
      if (!self || !self->running_.count(i)) return;  // stopped or already answered
      self->finishTool(i, std::move(text), std::nullopt);
    });
  } catch (const std::exception& e) {
    // If execute throws after already answering, the running_ check keeps that answer.
    if (running_.count(i)) finishTool(i, std::nullopt, e.what());
    return;
  }
  if (auto it = running_.find(i); it != running_.end()) it->second.cancel = std::move(cancel);
}

void ChatRun::showPreliminary(std::size_t i, std::string text) {
  auto& p = parts_[i];
  // A preliminary output uses the answered state, but the flag makes the snapshot save it with
  // status "generating".
  p.state = "output-available";
  p.output = std::move(text);
  p.preliminary = true;  // the tool message stays "generating" until the final answer
  // After the loop ends the part is still updated, but nothing more is written.
  if (loopEnded_) return;
  handleSnapshot();
}

// Erasing from running_ first lets maybeEndStep see that no tool waits; without output the part is
// an error, and an empty error text is saved as "Tool execution failed."
void ChatRun::finishTool(std::size_t i, std::optional<std::string> output, std::optional<std::string> error) {
  running_.erase(i);
  auto& p = parts_[i];
  if (output) {
    p.state = "output-available";
    p.output = *output;
  } else {
    p.state = "output-error";
    p.errorText = error ? *error : std::string();
  }
  p.preliminary = false;
  if (loopEnded_) return;
  handleSnapshot();
  maybeEndStep();
}

void ChatRun::onStreamClosed() {
  if (loopEnded_) return;
  streamClosed_ = true;
  // The call handle is dropped because the stream is over and there is nothing left to cancel.
  call_.reset();
  // Whatever the stream left open is no longer streaming.
  for (std::size_t i = stepFirstPart_; i < parts_.size(); ++i) parts_[i].streaming = false;
  handleSnapshot();
  maybeEndStep();
}

// Called both when the stream closes and when a tool answers, it acts only once both have
// happened, whichever comes last.
void ChatRun::maybeEndStep() {
  if (loopEnded_ || !streamClosed_ || !running_.empty()) return;
  const bool finished = stepFinished_ && !stepErrored_;
  int localCalls = 0;
  bool allAnswered = true;
  for (std::size_t i = stepFirstPart_; i < parts_.size(); ++i) {
    if (parts_[i].kind != ReplyPart::Kind::Tool) continue;
    ++localCalls;
    if (!isFinalToolState(parts_[i].state)) allAnswered = false;
  }
  // An errored or unfinished step's parts stay visible but add nothing to responseMessagesJson_,
  // so a next step never sees them.
  if (finished) {
    Json response = stepResponseMessages(step_, stepFirstPart_, parts_.size());
    step_.firstResponse = responseMessagesJson_.size();
    for (auto& m : response) responseMessagesJson_.push_back(std::move(m));
    step_.endResponse = responseMessagesJson_.size();
    steps_.push_back(std::move(step_));  // a new step starts from a fresh record
  }
  // Another step starts only if this one finished, made at least one tool call, every call is
  // answered, fewer than kMaxSteps have run and Stop was not pressed; a step with text only ends
  // the loop.
  if (finished && localCalls > 0 && allAnswered && stepCount_ < kMaxSteps && !stopped_) {
    startStep();
    return;
  }
  endLoop();
}

// An assistant message with text, reasoning and tool-call parts, then a "tool" message when at
// least one call has an answer; an unanswered call appears with no result.
Json ChatRun::stepResponseMessages(const StepRecord&, std::size_t first, std::size_t end) const {
  Json assistant = Json::array();
  Json results = Json::array();
  for (std::size_t i = first; i < end; ++i) {
    const auto& p = parts_[i];
    switch (p.kind) {
      case ReplyPart::Kind::Text:
        if (!p.text.empty()) assistant.push_back({{"type", "text"}, {"text", p.text}});
        break;
      case ReplyPart::Kind::Reasoning:
        if (!p.text.empty()) assistant.push_back({{"type", "reasoning"}, {"text", p.text}});
        break;
      case ReplyPart::Kind::Tool: {
        Json call = {{"type", "tool-call"},
                     {"toolCallId", p.toolCallId},
                     {"toolName", p.toolName},
                     {"input", p.input.is_null() ? Json::object() : p.input}};
        if (!p.providerMetadata.is_null()) call["providerOptions"] = p.providerMetadata;
        assistant.push_back(std::move(call));
        Json output;
        if (p.state == "output-available") output = toToolOutput(p.output);
        else if (p.state == "output-error") output = Json{{"type", "error-text"}, {"value", p.errorText}};
        else if (p.state == "output-denied") output = Json{{"type", "error-text"}, {"value", "Tool execution denied."}};
        else break;
        results.push_back(
            {{"type", "tool-result"}, {"toolCallId", p.toolCallId}, {"toolName", p.toolName}, {"output", output}});
        break;
      }
      case ReplyPart::Kind::StepStart:
        break;
    }
  }
  Json out = Json::array();
  out.push_back({{"role", "assistant"}, {"content", assistant}});
  if (!results.empty()) out.push_back({{"role", "tool"}, {"content", results}});
  return out;
}

std::int64_t ChatRun::nextTimestamp() {
  // Equal timestamps would sort by random id, so every new message lands strictly
  // after the previous one of this run.
  std::int64_t ts = std::max(storage::nowMs() + timestampCounter_++, std::max(lastTimestamp_, setup_.baseTimestamp) + 1);
  lastTimestamp_ = ts;
  return ts;
}

// Counts every snapshot and append for the logs only.
void ChatRun::logIteration() {
  ++iterations_;
  std::size_t toolParts = 0;
  std::string states;
  for (const auto& p : parts_) {
    if (p.kind != ReplyPart::Kind::Tool) continue;
    ++toolParts;
    states += (states.empty() ? "" : ", ") + p.toolName + "(" + lastSix(p.toolCallId) + "):" + p.state;
  }
  sendLog().debug("[TOOL-DEBUG] stream iteration #" + std::to_string(iterations_) + ": parts=" +
                  std::to_string(parts_.size()) + ", toolParts=" + std::to_string(toolParts) + ", toolStates=[" +
                  states + "]");
}

// A piece of the part that ends the open segment only lengthens that segment's message:
// it is appended, instead of cutting the whole reply again and writing the message whole
// (each of which costs the reply's length, so an answer would cost the square of it).
// Pieces that change a status or the segments go the long way.
bool ChatRun::appendToOpenSegment(std::size_t i, const std::string& delta) {
  // Only the last part, still streaming, that was the open part at the last snapshot can be
  // appended to.
  if (i != openPart_ || i + 1 != parts_.size() || !parts_[i].streaming || segments_.empty()) return false;
  auto& entry = segments_.back();
  const bool reasoning = parts_[i].kind == ReplyPart::Kind::Reasoning;
  // The status stays: "generating" once there is text, "thinking" while only reasoning is.
  const bool hasText = !storage::isBlank(entry.text);
  // A text piece needs existing text, and a reasoning piece needs existing text or reasoning;
  // until then the status would change, so the full snapshot runs.
  if (!hasText && !(reasoning && !storage::isBlank(entry.reasoning))) return false;
  logIteration();
  Json piece = Json::object();
  if (reasoning) {
    entry.reasoning += delta;
    if (segments_.size() != 1) return true;  // only the first message keeps reasoning
    piece["thinkContent"] = delta;
  } else {
    entry.text += delta;
    piece["content"] = delta;
  }
  piece["status"] = statusName(hasText ? MessageStatus::Generating : MessageStatus::Thinking);
  // Consecutive appends to one message merge in enqueue into a single write.
  enqueue({WriteOp::Kind::Append, entry.messageId, std::move(piece)});
  return true;
}

void ChatRun::handleSnapshot() {
  logIteration();

  // Cuts the whole reply into segments again, each one message's text and reasoning.
  auto segs = cutReplySegments(parts_);
  for (std::size_t i = segments_.size(); i < segs.size(); ++i) {
    // Stops creating messages at the first cut segment that is blank and no longer streaming.
    if (isBlank(segs[i].text) && isBlank(segs[i].reasoning) && !segs[i].streaming) break;
    std::string id = storage::newUuid();
    Json record{{"id", id},
                {"content", segs[i].text},
                {"role", "assistant"},
                {"model", setup_.config.model},
                {"provider", setup_.config.provider},
                {"status", statusName(MessageStatus::Generating)},
                {"timestamp", nextTimestamp()}};
    enqueue({WriteOp::Kind::Create, id, std::move(record)});
    segments_.push_back({id, "", ""});
  }
  // Only segments whose text or reasoning changed are written.
  for (std::size_t i = 0; i < segments_.size() && i < segs.size(); ++i) {
    auto& entry = segments_[i];
    if (segs[i].text == entry.text && segs[i].reasoning == entry.reasoning) continue;
    entry.text = std::move(segs[i].text);
    entry.reasoning = std::move(segs[i].reasoning);
    Json changes{{"content", entry.text}, {"status", statusName(replyStatus(segs[i]))}};
    if (i == 0 && !entry.reasoning.empty()) changes["thinkContent"] = entry.reasoning;
    enqueue({WriteOp::Kind::Update, entry.messageId, std::move(changes)});
  }
  const bool lastIsText = !parts_.empty() && (parts_.back().kind == ReplyPart::Kind::Text ||
                                              parts_.back().kind == ReplyPart::Kind::Reasoning);
  // The open part is set only when the reply ends in text or reasoning and every cut segment has a
  // message; otherwise -1 turns the append path off.
  openPart_ = lastIsText && segments_.size() == segs.size() ? parts_.size() - 1 : static_cast<std::size_t>(-1);

  for (const auto& p : parts_) {
    if (p.kind != ReplyPart::Kind::Tool) continue;
    if (!isFinalToolState(p.state)) {
      sendLog().debug("[TOOL-DEBUG] 工具 part 无法转为快照 (state=" + p.state + "), tool=" + p.toolName +
                      ", callId=" + p.toolCallId);
      continue;
    }
    // Every part reaching here has a final state, so one of the three outputs applies.
    Json output = p.state == "output-available" ? p.output
                  : p.state == "output-error"
                      ? Json(p.errorText.empty() ? std::string("Tool execution failed.") : p.errorText)
                      : Json("Tool execution denied.");
    Json snapshot{{"toolCallId", p.toolCallId},
                  {"toolName", p.toolName},
                  {"input", p.input.is_null() && !p.rawInput.empty() ? Json(p.rawInput) : p.input},
                  {"output", output},
                  {"providerExecuted", p.providerExecuted ? Json(*p.providerExecuted) : Json()},
                  {"title", p.title ? Json(*p.title) : Json()},
                  {"preliminary", p.state == "output-available" && p.preliminary}};
    // The replace handler keeps invalid UTF-8 from throwing during the dump.
    std::string text = snapshot.dump(2, ' ', false, Json::error_handler_t::replace);
    // Compared with the last text saved for this call, so an unchanged snapshot writes nothing.
    auto& last = lastToolSnapshot_[p.toolCallId];
    if (last == text) {
      sendLog().debug("[TOOL-DEBUG] 工具快照未变化，跳过: tool=" + p.toolName + ", callId=" + p.toolCallId);
      continue;
    }
    sendLog().info("[TOOL-DEBUG] 工具快照已更新，保存: tool=" + p.toolName + ", callId=" + p.toolCallId + ", state变化");
    last = text;
    saveToolMessage(p, snapshot);
  }
}

// The first snapshot of a call creates a tool message and remembers its id in toolMessages_; later
// snapshots update that message.
void ChatRun::saveToolMessage(const ReplyPart& part, const Json& snapshot) {
  const bool preliminary = snapshot["preliminary"].get<bool>();
  sendLog().info("[TOOL-DEBUG] saveToolMessage: tool=" + part.toolName + ", callId=" + part.toolCallId +
                 ", hasOutput=" + (snapshot["output"].is_null() ? "false" : "true") +
                 ", providerExecuted=" + (part.providerExecuted && *part.providerExecuted ? "true" : "false") +
                 ", preliminary=" + (preliminary ? "true" : "false"));
  const std::string display = tools::toStoredToolName(part.toolName);
  const Json typed = toToolOutput(snapshot["output"]);
  ToolMessageFields fields;
  fields.displayName = display;
  fields.toolCallId = part.toolCallId;
  fields.title = part.title;
  fields.providerExecuted = part.providerExecuted;
  if (!snapshot["input"].is_null()) fields.input = snapshot["input"];
  if (!snapshot["output"].is_null()) fields.rawOutput = snapshot["output"];

  Json invocation{{"toolCallId", part.toolCallId}, {"toolName", display}, {"input", snapshot["input"]}, {"output", typed}};
  if (part.providerExecuted) invocation["providerExecuted"] = *part.providerExecuted;
  if (part.title) invocation["title"] = *part.title;
  const std::string status = statusName(preliminary ? MessageStatus::Generating : MessageStatus::Completed).data();

  Json changes{{"content", toolMessageMarkdown(fields)},
               {"status", status},
               {"toolInvocation", invocation},
               {"messages", Json::array({modelToolMessage(part.toolCallId, display, typed)})},
               {"short", toolShortText(display)}};
  auto it = toolMessages_.find(part.toolCallId);
  if (it != toolMessages_.end()) {
    enqueue({WriteOp::Kind::Update, it->second, std::move(changes)});
    return;
  }
  std::string id = storage::newUuid();
  Json record{{"id", id},
              {"content", changes["content"]},
              {"short", changes["short"]},
              {"role", "tool"},
              {"model", display},
              {"provider", "tool"},
              {"status", status},
              {"timestamp", nextTimestamp()},
              {"messages", changes["messages"]},
              {"toolInvocation", invocation}};
  toolMessages_[part.toolCallId] = id;
  enqueue({WriteOp::Kind::Create, id, std::move(record)});
}

// Any tool part counts as content, and so does non-blank text or reasoning.
bool ChatRun::producedContent() const {
  for (const auto& p : parts_) {
    if (p.kind == ReplyPart::Kind::Tool) return true;
    if ((p.kind == ReplyPart::Kind::Text || p.kind == ReplyPart::Kind::Reasoning) && !isBlank(p.text)) return true;
  }
  return false;
}

// With no finished step the run fails with the stream's error text or a fallback; a malformed
// chunk also gets its catalogue key. Otherwise the steps are logged and finalize runs.
void ChatRun::endLoop() {
  if (loopEnded_) return;
  loopEnded_ = true;
  sendLog().info("[TOOL-DEBUG] 流结束: 总迭代次数=" + std::to_string(iterations_) + ", 文本段数=" +
                 std::to_string(segments_.size()) + ", 工具消息数=" + std::to_string(toolMessages_.size()));
  if (steps_.empty()) {
    std::string text = streamError_ ? errorTextOf(*streamError_) : "No output generated. Check the stream for errors.";
    sendLog().error("[TOOL-DEBUG] catch 错误:", text);
    if (streamError_) {
      // A failed provider call is the only kind of cause this run has; its body holds the service's words.
      bool apiCall = streamError_->status != 0;
      sendLog().error("[TOOL-DEBUG] error.name=" + std::string(apiCall ? "APICallError" : "Error") +
                      ", error.message=" + streamError_->message);
      sendLog().error("[TOOL-DEBUG] APICallError.isInstance(error)=" + std::string(apiCall ? "true" : "false"));
      if (!streamError_->body.empty()) sendLog().error("[TOOL-DEBUG] cause.responseBody=" + streamError_->body);
    }
    bool malformed = streamError_ && streamError_->code == providers::kMalformedChunkCode;
    fail(text, malformed ? kMalformedChunkKey : "");
    return;
  }
  const auto& last = steps_.back();
  sendLog().info("[TOOL-DEBUG] finishReason: " + last.finishReason);
  sendLog().info("[TOOL-DEBUG] steps 数量: " + std::to_string(steps_.size()));
  for (std::size_t i = 0; i < steps_.size(); ++i) logStep(i, steps_[i]);
  sendLog().info("[TOOL-DEBUG] usage: " + dumpJson(last.usage.toJson()));
  sendLog().info("[TOOL-DEBUG] response.messages 数量: " + std::to_string(responseMessagesJson_.size()) +
                 ", 各角色: " + dumpJson(rolesCount(responseMessagesJson_)));
  for (std::size_t i = 0; i < responseMessagesJson_.size(); ++i) {
    const Json& m = responseMessagesJson_[i];
    const Json content = m.value("content", Json());
    std::string shape;
    if (content.is_string()) {
      shape = "text(" + std::to_string(storage::utf16Length(content.get_ref<const std::string&>())) + "chars)";
    } else if (content.is_array()) {
      for (const auto& part : content) shape += (shape.empty() ? "" : ", ") + part.value("type", std::string());
    }
    sendLog().info("[TOOL-DEBUG] response.msg[" + std::to_string(i) + "]: role=" + m.value("role", std::string()) +
                   ", content=[" + shape + "]");
  }
  finalize();
}

// The step line, then one line per tool call and per tool result of the step.
void ChatRun::logStep(std::size_t index, const StepRecord& step) const {
  std::vector<const Json*> calls;
  std::vector<const Json*> results;
  for (std::size_t m = step.firstResponse; m < step.endResponse; ++m) {
    const Json& message = responseMessagesJson_[m];
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      std::string type = part.value("type", std::string());
      if (type == "tool-call") calls.push_back(&part);
      if (type == "tool-result") results.push_back(&part);
    }
  }
  // Answers, tool inputs and tool results are the model's and the tools' words: the log
  // gets their sizes, not their text.
  sendLog().info("[TOOL-DEBUG] step[" + std::to_string(index) + "]: finishReason=" + step.finishReason +
                 ", toolCalls=" + std::to_string(calls.size()) + ", toolResults=" + std::to_string(results.size()) +
                 ", text=" + std::to_string(step.textUnits) + " chars");
  for (const Json* c : calls) {
    sendLog().info("[TOOL-DEBUG]   toolCall: name=" + c->value("toolName", std::string()) +
                   ", id=" + lastSix(c->value("toolCallId", std::string())) +
                   ", input=" + std::to_string(dumpJson(c->value("input", Json())).size()) + " bytes");
  }
  for (const Json* r : results) {
    sendLog().info("[TOOL-DEBUG]   toolResult: name=" + r->value("toolName", std::string()) +
                   ", id=" + lastSix(r->value("toolCallId", std::string())) +
                   ", output=" + std::to_string(dumpJson(r->value("output", Json())).size()) + " bytes");
  }
}

void ChatRun::finalize() {
  // Nothing may stay in an active status: tools still running were cancelled by now.
  std::size_t kept = segments_.size() - 1;
  for (std::size_t i = segments_.size(); i-- > 0;) {
    if (!isBlank(segments_[i].text)) {
      kept = i;
      break;
    }
  }
  // Only the last step's reasoning goes on the first message.
  std::string finalReasoning = steps_.empty() ? std::string() : steps_.back().reasoning;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    std::string trimmed = storage::trimText(segments_[i].text);
    // The first message is never removed, since it is the one created before the run.
    if (trimmed.empty() && i != kept && i != 0) {
      enqueue({WriteOp::Kind::Remove, segments_[i].messageId, Json()});
      continue;
    }
    Json changes{{"content", trimmed}, {"status", statusName(MessageStatus::Completed)}};
    if (i == 0 && !finalReasoning.empty()) changes["thinkContent"] = finalReasoning;
    // The answer shown last tells that it was cut short.
    if (i == kept && stopped_) changes["stopped"] = true;
    // Usage and raw response data go only on the kept message.
    if (i == kept && !steps_.empty()) {
      const auto& last = steps_.back();
      changes["usage"] = last.usage.toJson();
      changes["raw"] = Json{{"id", last.responseId},
                            {"timestamp", storage::nowMs()},
                            {"modelId", last.modelId.empty() ? setup_.config.model : last.modelId},
                            {"headers", last.headers.is_object() ? last.headers : Json::object()},
                            {"messages", responseMessagesJson_}};
      // The stored record keeps the messages twice (here and in `raw`); the run needs them no more.
      changes["messages"] = std::move(responseMessagesJson_);
    }
    enqueue({WriteOp::Kind::Update, segments_[i].messageId, std::move(changes)});
  }
  RunOutcome outcome;
  outcome.success = true;
  outcome.stopped = stopped_;
  outcome.producedContent = producedContent();
  // finishWith waits until the queued writes are done, and runs now if nothing is pending.
  afterDrain_ = [this, outcome] { finishWith(outcome); };
  if (!writing_ && queue_.empty()) {
    auto fn = std::move(afterDrain_);
    afterDrain_ = nullptr;
    fn();
  }
}

void ChatRun::fail(const std::string& text, const std::string& errorKey) {
  // The first message carries the error; later segments must not stay "generating".
  for (std::size_t i = 1; i < segments_.size(); ++i)
    enqueue({WriteOp::Kind::Update, segments_[i].messageId,
             Json{{"content", storage::trimText(segments_[i].text)}, {"status", statusName(MessageStatus::Completed)}}});
  // The error goes on the message created before the run.
  Json changes{{"status", statusName(MessageStatus::Error)}, {"errorMsg", text}};
  if (stopped_) changes["stopped"] = true;
  // A window shows the catalogue's text for the key, in its own language.
  changes["errorKey"] = errorKey.empty() ? storage::absent() : Json(errorKey);
  enqueue({WriteOp::Kind::Update, setup_.assistantMessageId, std::move(changes)});
  RunOutcome outcome;
  outcome.success = false;
  outcome.stopped = stopped_;
  outcome.producedContent = producedContent();
  outcome.error = text;
  afterDrain_ = [this, outcome] { finishWith(outcome); };
  if (!writing_ && queue_.empty()) {
    auto fn = std::move(afterDrain_);
    afterDrain_ = nullptr;
    fn();
  }
}

// Writes through settleMessage instead of the queue, which takes nothing once writeError_ is set.
void ChatRun::settleAfterWriteError(const std::string& error) {
  for (std::size_t i = 1; i < segments_.size(); ++i) {
    messages_.settleMessage(segments_[i].messageId, Json{{"content", storage::trimText(segments_[i].text)},
                                                         {"status", statusName(MessageStatus::Completed)}});
  }
  // The text that arrived stays with the error.
  Json changes{{"content", segments_.empty() ? std::string() : segments_[0].text},
               {"status", statusName(MessageStatus::Error)},
               {"errorMsg", error}};
  if (stopped_) changes["stopped"] = true;
  messages_.settleMessage(setup_.assistantMessageId, changes);
}

void ChatRun::finishWith(RunOutcome outcome) {
  // finishWith runs once; a write error turns a success into a failure.
  if (ended_) return;
  ended_ = true;
  if (writeError_ && outcome.success) {
    outcome.success = false;
    outcome.error = *writeError_;
  }
  auto keep = shared_from_this();  // onEnd may drop the engine's reference
  if (onEnd) onEnd(outcome);
}

void ChatRun::stop() {
  if (loopEnded_ || ended_) return;
  stopped_ = true;
  sendLog().info("停止生成: chatId=" + setup_.chatId + ", assistantMessageId=" + setup_.assistantMessageId);
  if (call_) {
    call_->cancel();
    call_.reset();
  }
  // Moving running_ out leaves it empty, so callbacks from cancelled tools find no entry and do
  // nothing.
  auto running = std::move(running_);
  running_.clear();
  for (auto& [i, tool] : running) {
    if (tool.cancel) tool.cancel();
    // Cancelled tools are saved as errors so no tool message stays "generating".
    parts_[i].state = "output-error";
    parts_[i].errorText = kToolCancelledText;
    parts_[i].preliminary = false;
  }
  for (auto& p : parts_) p.streaming = false;
  // The last snapshot writes the cancelled states before the loop is marked ended.
  handleSnapshot();
  loopEnded_ = true;
  // A reply with content is completed with a "stopped" mark; one with none fails with
  // kStoppedText.
  if (producedContent()) finalize();
  else fail(kStoppedText);
}

void ChatRun::enqueue(WriteOp op) {
  // After a write error nothing more is queued.
  if (writeError_) return;
  if (!queue_.empty()) {
    auto& back = queue_.back();
    // An update merges into the queued create or update of the same message key by key, e.g.
    // {content:"a", status:"generating"} plus {content:"ab"} gives {content:"ab",
    // status:"generating"}.
    if (back.messageId == op.messageId && op.kind == WriteOp::Kind::Update &&
        (back.kind == WriteOp::Kind::Create || back.kind == WriteOp::Kind::Update)) {
      for (auto& [k, v] : op.payload.items()) back.payload[k] = v;
      return;
    }
    // Appends concatenate, e.g. "He" plus "llo" gives "Hello", and take the newer status; only the
    // tail is checked, so a write for another message in between stops merging.
    if (back.messageId == op.messageId && op.kind == WriteOp::Kind::Append && back.kind == WriteOp::Kind::Append) {
      for (const char* field : {"content", "thinkContent"}) {
        auto piece = op.payload.find(field);
        if (piece == op.payload.end()) continue;
        Json& text = back.payload[field];
        if (!text.is_string()) text = std::string();
        text.get_ref<std::string&>() += piece->get_ref<const std::string&>();
      }
      back.payload["status"] = op.payload["status"];
      return;
    }
  }
  queue_.push_back(std::move(op));
  pump();
}

// Writes wait for the next loop turn, so that pieces arriving meanwhile join the queued
// write (see enqueue) instead of each costing a store write of its own.
void ChatRun::pump() {
  // writing_ means a drain is already posted; new operations join the queue it will empty.
  if (writing_ || queue_.empty()) return;
  writing_ = true;
  std::weak_ptr<ChatRun> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void ChatRun::drain() {
  // Cleared first, so an operation enqueued while draining posts a further drain.
  writing_ = false;
  while (!queue_.empty()) {
    WriteOp op = std::move(queue_.front());
    queue_.pop_front();
    std::optional<std::string> error = write(std::move(op));
    if (!error) continue;
    // The queue is dropped and the message settled with the error; if the loop had already ended,
    // afterDrain_ still runs and finishWith turns its success into this failure.
    writeError_ = *error;
    queue_.clear();
    sendLog().error("[TOOL-DEBUG] catch 错误:", *error);
    // The answer must not stay "generating": it is settled with the error now, shown
    // at once and stored as soon as the store can take it.
    settleAfterWriteError(*error);
    if (!loopEnded_) {
      // A failed write ends the run through the failure path.
      loopEnded_ = true;
      if (call_) call_->cancel();
      call_.reset();
      for (auto& [i, t] : running_)
        if (t.cancel) t.cancel();
      running_.clear();
      RunOutcome outcome;
      outcome.error = *error;
      outcome.producedContent = producedContent();
      finishWith(outcome);
      return;
    }
  }
  if (afterDrain_) {
    auto fn = std::move(afterDrain_);
    afterDrain_ = nullptr;
    fn();
  }
}

// Each operation maps to one repository call, and a failure returns the repository's message.
std::optional<std::string> ChatRun::write(WriteOp op) {
  auto failed = [](const auto& r) { return r.ok() ? std::nullopt : std::optional<std::string>(r.message()); };
  switch (op.kind) {
    case WriteOp::Kind::Create:
      return failed(messages_.createMessageFromObject(setup_.chatId, op.payload));
    case WriteOp::Kind::Update:
      return failed(messages_.updateMessage(op.messageId, std::move(op.payload)));
    case WriteOp::Kind::Append: {
      storage::StreamedPiece piece;
      piece.content = op.payload.value("content", std::string());
      piece.thinkContent = op.payload.value("thinkContent", std::string());
      piece.status = op.payload.value("status", std::string());
      return failed(messages_.appendStreamed(op.messageId, piece));
    }
    case WriteOp::Kind::Remove:
      return failed(messages_.deleteMessage(op.messageId));
  }
  return std::nullopt;
}

}  // namespace zv::engine
