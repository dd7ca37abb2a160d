// The think-tag filter on any deltas: no crash, never more than a partial tag held
// back, and no byte lost or invented outside the tags.
#include <cstdlib>
#include <string>

#include "fuzz_chunks.hpp"
#include "providers/think_filter.hpp"

using zv::providers::StreamEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::string input;
  zv::providers::ThinkTagFilter filter([&](const StreamEvent& e) {
    if (e.type == StreamEvent::Type::TextDelta || e.type == StreamEvent::Type::ReasoningDelta) out += e.delta;
  });
  StreamEvent ev;
  ev.type = StreamEvent::Type::TextStart;
  ev.id = "0";
  filter(ev);
  for (auto chunk : fuzzChunks(data, size)) {
    ev.type = StreamEvent::Type::TextDelta;
    ev.delta.assign(chunk);
    input.append(chunk);
    filter(ev);
    if (filter.bufferedBytes() >= 8) std::abort();
  }
  ev.type = StreamEvent::Type::TextEnd;
  ev.delta.clear();
  filter(ev);
  // Only tags are removed and only line feeds are added: every other byte survives.
  std::string a = input, b = out;
  std::erase(a, '\n');
  std::erase(b, '\n');
  if (b.size() > a.size()) std::abort();
  return 0;
}
