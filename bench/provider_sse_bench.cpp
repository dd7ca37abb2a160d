// Parse-and-dispatch throughput of a Chat Completions SSE stream: bytes in, uniform
// events out through the decoder and the think-tag filter, as a conversation run uses them.
#include <benchmark/benchmark.h>

#include <string>

#include "providers/model_protocol.hpp"
#include "providers/sse_parser.hpp"
#include "providers/think_filter.hpp"

using namespace zv::providers;

namespace {

// A long reply: many small content deltas, like a real model stream, with usage at the end.
std::string makeStream(std::size_t deltas) {
  std::string s;
  const char* words[] = {"The ", "quick ", "brown ", "fox ", "jumps ", "over ", "the ", "lazy ", "dog, ", "again. "};
  for (std::size_t i = 0; i < deltas; ++i) {
    s += "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":1735689600,"
         "\"model\":\"gpt-4o-mini\",\"system_fingerprint\":\"fp_1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    s += words[i % 10];
    s += "\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
  }
  s += "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
       "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2000,\"total_tokens\":2011}}\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

// Network-sized reads: 16 KiB, the size libcurl hands over.
void feedInReads(StreamDecoder& d, const std::string& s, std::size_t read) {
  for (std::size_t i = 0; i < s.size(); i += read) d.feed(std::string_view(s).substr(i, read));
  d.finish();
}

void BM_ChatStreamDecode(benchmark::State& state) {
  const std::string stream = makeStream(20000);
  ModelClientConfig config;
  config.provider = "custom_bench";
  config.model = "m";
  auto protocol = makeProtocol(config);
  std::size_t events = 0;
  for (auto _ : state) {
    ThinkTagFilter filter([&](const StreamEvent& e) { events += e.delta.size() + 1; });
    auto decoder = protocol->decoder([&](const StreamEvent& e) { filter(e); });
    feedInReads(*decoder, stream, 16384);
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChatStreamDecode)->Unit(benchmark::kMillisecond);

// The framing layer alone, for comparison.
void BM_SseFraming(benchmark::State& state) {
  const std::string stream = makeStream(20000);
  std::size_t n = 0;
  for (auto _ : state) {
    SseParser p([&](const SseEvent& e) { n += e.data.size(); });
    for (std::size_t i = 0; i < stream.size(); i += 16384) p.feed(std::string_view(stream).substr(i, 16384));
    p.finish();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseFraming)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
