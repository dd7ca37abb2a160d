/*
 * Collects partial lines across feed calls and passes each complete, non-blank line to the
 * callback with a trailing carriage return removed. A line over the byte limit is dropped: the
 * buffer is cleared, the overflow callback fires, and input is skipped up to the next newline.
 * finish flushes an unterminated last line and resets the state.
 */
#include "providers/ndjson_parser.hpp"

namespace zv::providers {

NdjsonParser::NdjsonParser(OnLine onLine, std::size_t maxLineBytes, OnOverflow onOverflow)
    : onLine_(std::move(onLine)), onOverflow_(std::move(onOverflow)), max_(maxLineBytes) {}

void NdjsonParser::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  onLine_(line);
}

void NdjsonParser::feed(std::string_view chunk) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    auto nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (skipping_) return;
      // The limit counts bytes already buffered plus this chunk's tail, so a long line is caught
      // before it is copied in.
      if (line_.size() + (chunk.size() - pos) > max_) {
        line_.clear();
        skipping_ = true;
        if (onOverflow_) onOverflow_();
        return;
      }
      line_.append(chunk.substr(pos));
      return;
    }
    if (skipping_) {
      // The newline ends the oversized line; the bytes before it are discarded and normal parsing
      // resumes after it.
      skipping_ = false;
    } else if (line_.empty()) {
      // A line wholly inside one chunk is emitted straight from the chunk without copying into the
      // buffer.
      emit(chunk.substr(pos, nl - pos));
    } else if (line_.size() + (nl - pos) > max_) {
      line_.clear();
      if (onOverflow_) onOverflow_();
    } else {
      line_.append(chunk.substr(pos, nl - pos));
      std::string line;
      // Swapping empties line_ before the callback runs, so the buffer is already clear for the
      // next line.
      line.swap(line_);
      emit(line);
    }
    pos = nl + 1;
  }
}

void NdjsonParser::finish() {
  if (!skipping_ && !line_.empty()) {
    std::string line;
    line.swap(line_);
    emit(line);
  }
  line_.clear();
  skipping_ = false;
}

}  // namespace zv::providers
