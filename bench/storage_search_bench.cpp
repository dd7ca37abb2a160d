// searchChats over 10,000 chats and 200,000 messages. Target: under 50 ms for a
// rare word. Also a common word (stops early) and a short needle (no trigram index).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>

#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "util/loop.hpp"

namespace {

using namespace zv;
using namespace zv::storage;
namespace fs = std::filesystem;

constexpr int kChats = 10000;
constexpr int kMessages = 200000;

struct World {
  fs::path dir;
  Loop loop;
  MemoryKv kv;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<StorageServices> storage;

  World() {
    dir = fs::temp_directory_path() / ("zv-bench-search-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    db = openDatabaseFile(dir.string());
    storage = std::make_unique<StorageServices>(loop, *db, StoragePaths{dir.string(), dir.string()}, kv);
    storage->open();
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
  ~World() {
    storage.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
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

BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchShortNeedle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
