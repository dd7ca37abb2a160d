#pragma once
// Incremental event-stream (SSE) parser following the WHATWG interpretation rules.
// Feed network chunks as they come, split anywhere; events are handed out as views
// valid only during the callback.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zv::providers {

struct SseEvent {
  std::string_view type;  // "message" when the stream named none
  std::string_view data;
  std::string_view id;    // last event id seen so far
};

class SseParser {
 public:
  using OnEvent = std::function<void(const SseEvent&)>;
  using OnOverflow = std::function<void()>;

  // `maxEventBytes` bounds one line and one event's data; a larger one is dropped and
  // reported through `onOverflow`, so a hostile stream cannot grow memory without end.
  explicit SseParser(OnEvent onEvent, std::size_t maxEventBytes = 16u << 20, OnOverflow onOverflow = {});

  void feed(std::string_view chunk);
  // End of stream: a last event without its blank line is discarded, as the rules say.
  void finish();

  long retryMs() const { return retryMs_; }
  std::size_t bufferedBytes() const { return line_.size() + data_.size() + event_.size() + lastId_.size(); }

 private:
  void processLine(std::string_view line);
  void dispatch();
  void overflow();

  OnEvent onEvent_;
  OnOverflow onOverflow_;
  std::size_t max_;
  std::string line_;   // partial line carried between chunks
  std::string data_;
  std::string event_;
  std::string lastId_;
  bool hasData_ = false;
  bool pendingCr_ = false;  // last chunk ended in '\r'; a '\n' next belongs to it
  bool skippingLine_ = false;  // the current line overflowed; drop it to its end
  int bomState_ = 0;           // bytes of a leading BOM matched so far; -1 when done
  long retryMs_ = -1;
};

}  // namespace zv::providers
