// Every protocol's stream decoder on any bytes: no crash, and a finish event at most once.
#include <cstdlib>

#include "fuzz_chunks.hpp"
#include "providers/model_protocol.hpp"

using namespace zv::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* keys[] = {"openai", "anthropic", "gemini", "deepseek", "ollama", "custom_x"};
  if (size == 0) return 0;
  ModelClientConfig config;
  config.provider = keys[data[0] % 6];
  config.model = "m";
  config.apiKey = "k";
  auto protocol = makeProtocol(config);
  int finishes = 0;
  auto decoder = protocol->decoder([&](const StreamEvent& e) {
    if (e.type == StreamEvent::Type::Finish) ++finishes;
  });
  for (auto chunk : fuzzChunks(data, size)) decoder->feed(chunk);
  decoder->finish();
  if (finishes != 1) std::abort();
  return 0;
}
