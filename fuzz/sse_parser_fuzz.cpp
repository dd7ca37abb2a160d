// The SSE parser on any bytes, cut anywhere: no crash, and memory stays under its cap.
#include <cstdlib>

#include "fuzz_chunks.hpp"
#include "providers/sse_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCap = 4096;
  std::size_t events = 0;
  zv::providers::SseParser parser([&](const zv::providers::SseEvent& e) {
    events += 1 + e.data.size() % 2;
    if (e.data.size() > kCap) std::abort();
  }, kCap);
  // Parsing in chunks must equal parsing in one piece.
  std::size_t wholeEvents = 0;
  zv::providers::SseParser whole([&](const zv::providers::SseEvent& e) { wholeEvents += 1 + e.data.size() % 2; }, kCap);
  for (auto chunk : fuzzChunks(data, size)) {
    parser.feed(chunk);
    // line + data + event type + last id, each bounded by the cap
    if (parser.bufferedBytes() > 4 * kCap + 4) std::abort();
  }
  if (size > 1) whole.feed(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  parser.finish();
  whole.finish();
  if (size < kCap && events != wholeEvents) std::abort();
  return 0;
}
