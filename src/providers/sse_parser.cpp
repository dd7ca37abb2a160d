/*
 * Turns network chunks into event-stream events, one line at a time. feed strips a leading BOM,
 * splits the text on CR, LF or CRLF (even across chunk boundaries), and carries any unterminated
 * tail in line_. processLine fills the data, event and id fields, and a blank line makes dispatch
 * hand one event to the callback. Lines or data larger than max_ drop the pending event through
 * overflow.
 */
#include "providers/sse_parser.hpp"

#include <cstring>

namespace zv::providers {

SseParser::SseParser(OnEvent onEvent, std::size_t maxEventBytes, OnOverflow onOverflow)
    : onEvent_(std::move(onEvent)), onOverflow_(std::move(onOverflow)), max_(maxEventBytes) {}

void SseParser::overflow() {
  // Drops the whole event being built, not just the oversized part.
  data_.clear();
  event_.clear();
  hasData_ = false;
  if (onOverflow_) onOverflow_();
}

void SseParser::feed(std::string_view chunk) {
  static constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  while (bomState_ >= 0 && !chunk.empty()) {
    if (static_cast<unsigned char>(chunk.front()) == kBom[bomState_]) {
      chunk.remove_prefix(1);
      if (++bomState_ == 3) bomState_ = -1;
    } else {
      // Not a BOM after all: give back the bytes we swallowed.
      if (bomState_ > 0) line_.append(reinterpret_cast<const char*>(kBom), static_cast<std::size_t>(bomState_));
      // Any chunk not starting with a BOM ends the check, so a BOM later in the stream is kept as
      // text.
      bomState_ = -1;
    }
  }
  if (chunk.empty()) return;

  // A '\r' at the end of the previous chunk and a '\n' at the start of this one together form one
  // CRLF, not two line ends.
  if (pendingCr_) {
    pendingCr_ = false;
    if (chunk.front() == '\n') chunk.remove_prefix(1);
  }

  std::size_t pos = 0;
  const std::size_t n = chunk.size();
  while (pos < n) {
    const char* start = chunk.data() + pos;
    // Find the next '\r' or '\n'.
    std::size_t end = pos;
    while (end < n && chunk[end] != '\n' && chunk[end] != '\r') ++end;
    if (end == n) {
      // No terminator in the rest of the chunk: keep it for the next one.
      if (!skippingLine_) {
        // The check counts bytes already carried plus this tail. Once over the limit, the rest of
        // the line up to its terminator is ignored.
        if (line_.size() + (n - pos) > max_) {
          line_.clear();
          skippingLine_ = true;
          overflow();
        } else {
          line_.append(start, n - pos);
        }
      }
      return;
    }
    if (skippingLine_) {
      // The terminator ends the skipped line; its last piece is dropped, not processed.
      skippingLine_ = false;
    } else if (line_.empty()) {
      // When nothing is carried over, the line is parsed in place without copying.
      processLine(std::string_view(start, end - pos));
    } else {
      if (line_.size() + (end - pos) > max_) {
        line_.clear();
        overflow();
      } else {
        line_.append(start, end - pos);
        processLine(line_);
        line_.clear();
      }
    }
    // A '\r' as the last byte defers the decision to the next chunk.
    if (chunk[end] == '\r') {
      if (end + 1 < n) {
        if (chunk[end + 1] == '\n') ++end;
      } else {
        pendingCr_ = true;
      }
    }
    pos = end + 1;
  }
}

void SseParser::processLine(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;
  std::string_view name, value;
  auto colon = line.find(':');
  // A line with no colon is a field name with an empty value.
  if (colon == std::string_view::npos) {
    name = line;
  } else {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // The limit counts the '\n' added after each data line.
    if (data_.size() + value.size() + 1 > max_) {
      overflow();
      return;
    }
    data_.append(value);
    data_.push_back('\n');
    hasData_ = true;
  } else if (name == "event") {
    if (value.size() > max_) return overflow();
    event_.assign(value);
  } else if (name == "id") {
    // An id containing NUL is ignored; lastId_ persists across events until a new valid id
    // replaces it.
    if (value.find('\0') == std::string_view::npos && value.size() <= max_) lastId_.assign(value);
  } else if (name == "retry") {
    // Only up to nine ASCII digits are accepted, so the value always fits in a long.
    if (!value.empty() && value.size() < 10 &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      retryMs_ = std::stol(std::string(value));
    }
  }
}

void SseParser::dispatch() {
  // A blank line with no data resets the event type and sends nothing.
  if (!hasData_) {
    event_.clear();
    return;
  }
  std::string_view data(data_);
  // Only the final '\n' is removed: lines "a" and "b" become "a\nb".
  if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  SseEvent ev{event_.empty() ? std::string_view("message") : std::string_view(event_), data, lastId_};
  onEvent_(ev);
  // The buffers are cleared only after the callback returns, which is why event views are valid
  // only during it.
  data_.clear();
  event_.clear();
  hasData_ = false;
}

void SseParser::finish() {
  // lastId_ and retryMs_ are kept; only the partial line and the event in progress are discarded.
  line_.clear();
  data_.clear();
  event_.clear();
  hasData_ = false;
  pendingCr_ = false;
  skippingLine_ = false;
}

}  // namespace zv::providers
