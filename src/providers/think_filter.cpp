/*
 * Moves text found between <think> and </think> in text events into separate reasoning events and
 * leaves everything else as text under the original segment id. operator() routes each event:
 * TextStart only creates per-segment state, TextDelta goes to onDelta, and TextEnd or Finish flush
 * and close the segment; all other events pass straight through. onDelta looks for whichever tag
 * is expected next, hands the content before it to publish, and holds back a trailing partial tag
 * until more text arrives. publish opens text or reasoning segments lazily, so a segment that
 * holds only tagged content emits no text events at all. splitThinkTags does the same split on one
 * finished string.
 */
#include "providers/think_filter.hpp"

namespace zv::providers {

namespace {
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// Index of the tag in `buf`, or of a prefix of it cut off at the end; npos if neither.
std::size_t findTag(std::string_view buf, std::string_view tag, bool& partial) {
  // Example: for buf "abc</th" and tag "</think>" there is no full match; k goes down from 7, and
  // at k = 4 the last four bytes "</th" equal the start of the tag, so this returns 3 with partial
  // set.
  partial = false;
  auto full = buf.find(tag);
  if (full != std::string_view::npos) return full;
  // A prefix as long as the tag would be the full tag, which find has already ruled out, so at
  // most tag.size() - 1 bytes are tested; an empty buffer skips the loop.
  std::size_t maxK = std::min(buf.size(), tag.size() - 1);
  for (std::size_t k = maxK; k >= 1; --k) {
    if (buf.substr(buf.size() - k) == tag.substr(0, k)) {
      partial = true;
      return buf.size() - k;
    }
  }
  return std::string_view::npos;
}
}  // namespace

void ThinkTagFilter::emit(StreamEvent::Type type, const std::string& id, std::string delta) {
  StreamEvent ev;
  ev.type = type;
  ev.id = id;
  ev.delta = std::move(delta);
  out_(ev);
}

void ThinkTagFilter::operator()(const StreamEvent& event) {
  using T = StreamEvent::Type;
  switch (event.type) {
    case T::TextStart:
      // The start is not forwarded: publish emits TextStart only once non-reasoning text is
      // actually sent.
      segments_.try_emplace(event.id);
      return;
    case T::TextDelta: {
      // operator[] creates the state when a delta arrives without a start.
      auto& seg = segments_[event.id];
      onDelta(event.id, seg, event.delta);
      return;
    }
    case T::TextEnd: {
      auto it = segments_.find(event.id);
      if (it != segments_.end()) {
        // The segment is flushed before it is erased, because endSegment takes the id by reference
        // from the map key.
        endSegment(it->first, it->second);
        segments_.erase(it);
      }
      return;
    }
    case T::Finish:
    case T::Error:
      // Only Finish flushes every open segment first, so their end events come before the finish;
      // an Error is forwarded with the segments left open.
      if (event.type == T::Finish) {
        for (auto& [id, seg] : segments_) endSegment(id, seg);
        segments_.clear();
      }
      out_(event);
      return;
    default:
      out_(event);
  }
}

void ThinkTagFilter::onDelta(const std::string& id, Segment& seg, std::string_view delta) {
  seg.buffer.append(delta);
  for (;;) {
    std::string_view tag = seg.inside ? kClose : kOpen;
    bool partial = false;
    std::size_t idx = findTag(seg.buffer, tag, partial);
    if (idx == std::string_view::npos) {
      std::string piece;
      // No tag and no partial tag: the whole buffer goes out and the buffer is left empty.
      piece.swap(seg.buffer);
      publish(id, seg, piece);
      return;
    }
    // The view points into the buffer, so the content is published before the buffer is erased.
    publish(id, seg, std::string_view(seg.buffer).substr(0, idx));
    if (partial) {
      // Only the partial tag stays buffered, so at most seven bytes are held back per segment.
      seg.buffer.erase(0, idx);
      return;
    }
    // Example: "a<think>b</think>c" gives text "a", reasoning "b" in block think-0 with its end,
    // and then text "\nc", because afterSwitch adds a line feed once that side has already
    // emitted.
    seg.buffer.erase(0, idx + tag.size());
    if (seg.inside) closeReasoning(seg);
    seg.inside = !seg.inside;
    seg.afterSwitch = true;
  }
}

void ThinkTagFilter::publish(const std::string& id, Segment& seg, std::string_view piece) {
  // An empty piece returns before afterSwitch is reset, so the pending line feed waits for real
  // content.
  if (piece.empty()) return;
  bool prefix = seg.afterSwitch && (seg.inside ? seg.reasoningEmitted : seg.textEmitted);
  seg.afterSwitch = false;
  std::string text = prefix ? "\n" : "";
  text.append(piece);
  if (seg.inside) {
    if (!seg.reasoningOpen) {
      // Block ids come from one counter shared by all segments, so every reopened block gets a new
      // id.
      seg.reasoningId = "think-" + std::to_string(blockCount_++);
      seg.reasoningOpen = true;
      emit(StreamEvent::Type::ReasoningStart, seg.reasoningId);
    }
    emit(StreamEvent::Type::ReasoningDelta, seg.reasoningId, std::move(text));
    seg.reasoningEmitted = true;
  } else {
    if (!seg.textStarted) {
      seg.textStarted = true;
      emit(StreamEvent::Type::TextStart, id);
    }
    emit(StreamEvent::Type::TextDelta, id, std::move(text));
    seg.textEmitted = true;
  }
}

void ThinkTagFilter::closeReasoning(Segment& seg) {
  if (!seg.reasoningOpen) return;
  seg.reasoningOpen = false;
  emit(StreamEvent::Type::ReasoningEnd, seg.reasoningId);
}

void ThinkTagFilter::endSegment(const std::string& id, Segment& seg) {
  // A held-back partial tag was never completed: it is ordinary content after all.
  if (!seg.buffer.empty()) {
    std::string rest;
    rest.swap(seg.buffer);
    // The rest goes to whichever side is current: after an unclosed <think> it becomes reasoning,
    // otherwise text.
    publish(id, seg, rest);
  }
  closeReasoning(seg);
  // TextEnd is sent only when a TextStart was sent.
  if (seg.textStarted) emit(StreamEvent::Type::TextEnd, id);
}

std::size_t ThinkTagFilter::bufferedBytes() const {
  std::size_t n = 0;
  for (const auto& [id, seg] : segments_) n += seg.buffer.size();
  return n;
}

// Only complete pairs are split. Example: "a<think>x</think>b<think>y" returns text "a\nb<think>y"
// and reasoning "x", because the second <think> has no close.
std::pair<std::string, std::string> splitThinkTags(std::string_view text) {
  std::string outText, reasoning;
  std::size_t pos = 0;
  auto addText = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!outText.empty()) outText += '\n';
    outText.append(piece);
  };
  while (pos <= text.size()) {
    auto open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    auto close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    addText(text.substr(pos, open - pos));
    if (!reasoning.empty()) reasoning += '\n';
    reasoning.append(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    pos = close + kClose.size();
  }
  // After a final tag pos can equal text.size(), and min keeps substr in range.
  addText(text.substr(std::min(pos, text.size())));
  return {outText, reasoning};
}

}  // namespace zv::providers
