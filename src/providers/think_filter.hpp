#pragma once
// Moves text enclosed in <think>...</think> out of text events into reasoning events.
// Works on a stream of events, one text segment at a time, and holds back at most a
// partial tag between deltas.
#include <cstddef>
#include <map>
#include <string>

#include "providers/model_types.hpp"

namespace zv::providers {

class ThinkTagFilter {
 public:
  explicit ThinkTagFilter(EventSink out) : out_(std::move(out)) {}

  void operator()(const StreamEvent& event);
  std::size_t bufferedBytes() const;

 private:
  struct Segment {
    std::string buffer;
    bool inside = false;
    bool textStarted = false;
    bool textEmitted = false;
    bool reasoningEmitted = false;
    bool afterSwitch = false;
    bool reasoningOpen = false;
    std::string reasoningId;
  };

  void onDelta(const std::string& id, Segment& seg, std::string_view delta);
  void publish(const std::string& id, Segment& seg, std::string_view piece);
  void closeReasoning(Segment& seg);
  void endSegment(const std::string& id, Segment& seg);
  void emit(StreamEvent::Type type, const std::string& id, std::string delta = {});

  EventSink out_;
  std::map<std::string, Segment> segments_;
  int blockCount_ = 0;
};

// One-shot form: every complete tagged span goes to reasoning, the rest is joined by a
// line feed. Returns {text, reasoning}.
std::pair<std::string, std::string> splitThinkTags(std::string_view text);

}  // namespace zv::providers
