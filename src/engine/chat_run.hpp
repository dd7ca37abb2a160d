#pragma once
// One streaming run: the model loop (up to 50 steps while tools are offered), tool
// execution, the reply snapshot cut into segments, and every change written straight
// into the message table, in order. Runs on the app thread; several runs may be
// active at once and share nothing but the message table.
//
// Writes go through one ordered queue per run. An update of a message that is still
// waiting in the queue absorbs a newer update of the same message, so a model that
// streams faster than the store writes never builds a backlog.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/message_model.hpp"
#include "engine/request_assembly.hpp"
#include "providers/model_types.hpp"
#include "tools/tool_definition.hpp"
#include "util/json.hpp"

namespace zv {
class Loop;
}
namespace zv::storage {
class MessageRepository;
}
namespace zv::providers {
class ModelCall;
class ModelClient;
class ThinkTagFilter;
}  // namespace zv::providers

namespace zv::engine {

inline constexpr const char* kStoppedText = "已停止生成";
inline constexpr const char* kToolCancelledText = "Tool execution cancelled.";
// A chunk of the answer was not valid JSON: said in words, never by showing the chunk.
inline constexpr const char* kMalformedChunkText = "The service sent a malformed chunk; the text that arrived is kept.";
inline constexpr const char* kMalformedChunkKey = "messages.malformedChunk";

// Starts one streamed model request for a step; the run owns the returned call.
using StreamStarter = std::function<std::shared_ptr<providers::ModelCall>(
    providers::ModelRequest request, providers::EventSink onEvent, std::function<void()> onClose)>;

struct RunSetup {
  std::string chatId;
  std::string assistantMessageId;
  providers::ModelClientConfig config;
  std::optional<std::string> system;
  std::vector<providers::ModelMessage> history;
  std::optional<tools::ToolSet> tools;
  tools::ToolExecutionContext context;
  // Timestamp of the assistant message; messages the run creates sort after it.
  std::int64_t baseTimestamp = 0;
};

struct RunOutcome {
  bool success = false;
  bool stopped = false;
  bool producedContent = false;  // any text, reasoning or tool call arrived
  std::string error;
};

class ChatRun : public std::enable_shared_from_this<ChatRun> {
 public:
  ChatRun(Loop& loop, storage::MessageRepository& messages, StreamStarter starter, RunSetup setup);
  ~ChatRun();

  // Called once when the run has ended and its last write has finished.
  std::function<void(const RunOutcome&)> onEnd;

  void start();
  // Stop: cancels the request and running tools at once, keeps what arrived.
  void stop();
  bool ended() const { return ended_; }
  const std::string& chatId() const { return setup_.chatId; }
  const std::string& assistantMessageId() const { return setup_.assistantMessageId; }

  // Number of writes waiting (benchmarks watch this for backlog).
  std::size_t pendingWrites() const { return queue_.size(); }
  bool writesIdle() const { return !writing_ && queue_.empty(); }

 private:
  struct SegmentEntry {
    std::string messageId;
    std::string text;
    std::string reasoning;
  };
  struct StepRecord {
    std::string finishReason;
    std::size_t textUnits = 0;  // the text's length for the log; the text itself is in the parts
    std::string reasoning;
    providers::ModelUsage usage;
    std::string responseId;
    std::string modelId;
    Json headers;   // the response's headers, secrets left out
    // The step's messages for the model (assistant, then tool results) within the run's.
    std::size_t firstResponse = 0, endResponse = 0;
  };
  struct RunningTool {
    tools::ToolCancel cancel;
  };
  struct WriteOp {
    // Append: payload {content, thinkContent, status}, pieces added to the stored text.
    enum class Kind { Create, Update, Append, Remove } kind;
    std::string messageId;
    Json payload;
  };

  void startStep();
  void onEvent(const providers::StreamEvent& ev);
  void onStreamClosed();
  void maybeEndStep();
  void endLoop();
  void logStep(std::size_t index, const StepRecord& step) const;
  void executeTool(std::size_t partIndex);
  void finishTool(std::size_t partIndex, std::optional<std::string> output, std::optional<std::string> error);
  void showPreliminary(std::size_t partIndex, std::string text);

  void handleSnapshot();
  bool appendToOpenSegment(std::size_t partIndex, const std::string& delta);
  void logIteration();
  void saveToolMessage(const ReplyPart& part, const Json& snapshot);
  std::int64_t nextTimestamp();

  void finalize();
  void fail(const std::string& text, const std::string& errorKey = {});
  void settleAfterWriteError(const std::string& error);
  void finishWith(RunOutcome outcome);

  void enqueue(WriteOp op);
  void pump();
  void drain();
  // The store's error text, if the write failed.
  std::optional<std::string> write(WriteOp op);

  std::size_t partFor(const std::string& key, ReplyPart::Kind kind, std::map<std::string, std::size_t>& index);
  bool producedContent() const;
  Json stepResponseMessages(const StepRecord& step, std::size_t firstPart, std::size_t endPart) const;

  Loop& loop_;
  storage::MessageRepository& messages_;
  StreamStarter starter_;
  RunSetup setup_;

  // The reply snapshot of the whole run.
  std::vector<ReplyPart> parts_;
  std::map<std::string, std::size_t> textIndex_, reasoningIndex_, toolIndex_;
  std::map<std::size_t, RunningTool> running_;

  // Step state.
  int stepCount_ = 0;
  std::size_t stepFirstPart_ = 0;
  bool streamClosed_ = false;
  bool stepFinished_ = false;
  bool stepErrored_ = false;
  StepRecord step_;
  std::vector<StepRecord> steps_;
  Json responseMessagesJson_ = Json::array();
  std::shared_ptr<providers::ModelCall> call_;
  std::unique_ptr<providers::ThinkTagFilter> filter_;
  std::optional<providers::ModelError> streamError_;

  // Bookkeeping of written messages.
  std::vector<SegmentEntry> segments_;
  // The part that ends the last written segment, when the next piece of it may be
  // appended without cutting the reply again (npos: it may not).
  std::size_t openPart_ = static_cast<std::size_t>(-1);
  std::map<std::string, std::string> toolMessages_;  // call id -> message id
  std::map<std::string, std::string> lastToolSnapshot_;
  std::int64_t timestampCounter_ = 0;
  std::int64_t lastTimestamp_ = 0;
  std::uint64_t iterations_ = 0;

  std::deque<WriteOp> queue_;
  bool writing_ = false;  // a drain is due on the loop
  std::optional<std::string> writeError_;
  std::function<void()> afterDrain_;

  bool loopEnded_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The readable text of a failed request: the service's JSON `error.message`, else a
// body that is not JSON, else the error's own message; "处理失败" when all are empty.
std::string errorTextOf(const providers::ModelError& error);

}  // namespace zv::engine
