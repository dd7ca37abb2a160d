#pragma once
// The shape the event-stream protocols share: each event's data is one JSON object,
// turned into uniform events by one StreamEmitter. A protocol says what an object
// means; malformed and oversized events are handled here, once.
#include <string_view>

#include "providers/model_protocol.hpp"
#include "providers/sse_parser.hpp"
#include "providers/stream_emitter.hpp"
#include "util/json.hpp"

namespace zv::providers {

class SseJsonDecoder : public StreamDecoder {
 public:
  explicit SseJsonDecoder(EventSink sink)
      : emitter_(std::move(sink)),
        sse_([this](const SseEvent& e) { onEvent(e); }, 16u << 20,
             [this] { emitter_.error("Stream event too large; dropped."); }) {}

  void feed(std::string_view bytes) override { sse_.feed(bytes); }
  void finish() override {
    sse_.finish();
    beforeFinish();
    emitter_.finish();
  }

 protected:
  // An event's data before it is parsed; true when it needed no parsing.
  virtual bool onRaw(std::string_view) { return false; }
  // One event's object; `data` is its text, kept with error reports.
  virtual void onObject(const Json& object, std::string_view data) = 0;
  // The body ended: last words before the finish event.
  virtual void beforeFinish() {}

  StreamEmitter emitter_;

 private:
  void onEvent(const SseEvent& e) {
    if (emitter_.finished()) return;
    if (onRaw(e.data)) return;
    auto parsed = parseJson(e.data);
    if (!parsed || !parsed->is_object()) {
      emitter_.error("Invalid JSON in stream chunk", std::string(e.data), kMalformedChunkCode);
      return;
    }
    onObject(*parsed, e.data);
  }

  SseParser sse_;
};

}  // namespace zv::providers
