// The NDJSON splitter on any bytes, cut anywhere: no crash, bounded buffer.
#include <cstdlib>

#include "fuzz_chunks.hpp"
#include "providers/ndjson_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCap = 4096;
  std::size_t bytes = 0;
  zv::providers::NdjsonParser parser([&](std::string_view line) {
    // Each line passed on must fit the cap and hold no line feed, so an over-long line is never
    // handed over whole.
    if (line.size() > kCap || line.find('\n') != std::string_view::npos) std::abort();
    bytes += line.size();
  }, kCap);
  for (auto chunk : fuzzChunks(data, size)) {
    parser.feed(chunk);
    // The cap binds after every feed, not only at the end.
    if (parser.bufferedBytes() > kCap) std::abort();
  }
  parser.finish();
  // Lines never total more than the input: no byte is repeated.
  if (bytes > size) std::abort();
  return 0;
}
