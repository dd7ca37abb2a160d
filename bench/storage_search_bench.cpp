// searchChats over 10,000 chats and 200,000 messages. Target: under 50 ms for a
// rare word. Also a common word (stops early), and needles of two characters or one:
// found nowhere, found in one old message, found everywhere.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_storage.hpp"

namespace {

using namespace zv;
using namespace zv::storage;

constexpr int kChats = 10000;
constexpr int kMessages = 200000;

struct World : bench::BenchStorage {
  World() : BenchStorage("zv-bench-search") {
    std::mt19937 rng(11);
    static const char* words[] = {"model", "answer", "question", "数据", "代码", "python", "error", "network",
                                  "today", "summary", "function", "请问", "如何", "部署", "server", "config"};
    auto sentence = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += std::string(words[rng() % 16]) + " ";
      return s;
    };
    std::vector<Json> chats;
    for (int c = 0; c < kChats; ++c) {
      chats.push_back(Json{{"id", "chat-" + std::to_string(c)}, {"short", sentence(3)}, {"time", c},
                           {"updated", c}, {"lastMsgPreview", sentence(3)}, {"lastMsgTime", c},
                           {"messageCount", 20}, {"model", "llama3"}, {"provider", "ollama"}});
    }
    storage->store.table("zv_chats").putMany(std::move(chats));
    std::vector<Json> batch;
    for (int m = 0; m < kMessages; ++m) {
      std::string text = sentence(25);
      if (m == 1234) text += " zanzibarite ";  // the rare word, in an old message
      batch.push_back(Json{{"id", "msg-" + std::to_string(m)}, {"chatId", "chat-" + std::to_string(m % kChats)},
                           {"content", text}, {"short", text.substr(0, 50)}, {"role", m % 2 ? "assistant" : "user"},
                           {"status", "completed"}, {"timestamp", 100000 + m}});
      if (batch.size() == 20000) storage->store.table("zv_messages").putMany(std::move(batch)), batch.clear();
    }
    storage->search.refresh();  // the one-off indexing of a fresh database
  }
};

World& world() {
  static World w;
  return w;
}

void search(benchmark::State& state, const char* query, std::size_t expected) {
  auto& w = world();
  for (auto _ : state) {
    Json r = w.storage->chatData.searchChats(query);
    if (expected && r["results"].size() != expected) state.SkipWithError("unexpected result count");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchRareWord(benchmark::State& state) { search(state, "Zanzibarite", 1); }
void BM_SearchCommonWord(benchmark::State& state) { search(state, "python", 50); }
void BM_SearchShortNeedle(benchmark::State& state) { search(state, "zq", 0); }
void BM_SearchShortRare(benchmark::State& state) { search(state, "zi", 1); }
void BM_SearchShortCommon(benchmark::State& state) { search(state, "a", 50); }

BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchShortNeedle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchShortRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchShortCommon)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
