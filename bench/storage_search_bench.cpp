// searchChats as the data grows: 20,000 / 200,000 / 1,000,000 messages, twenty to a chat
// (1,000 / 10,000 / 50,000 chats). Target: a rare word and a two-character needle under
// 5 ms at a million messages, growing at most logarithmically from 200,000. Also a common
// word (stops early), a rare word in one chat's title, and needles of two characters or
// one: found nowhere, found in one old message, found everywhere.
//
// Each size is built once and every search runs on it before the next size is built.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "bench_storage.hpp"

namespace {

using namespace zv;
using namespace zv::storage;

constexpr int kMessagesPerChat = 20;

struct World : bench::BenchStorage {
  int chatCount;

  explicit World(int messages) : BenchStorage("zv-bench-search"), chatCount(messages / kMessagesPerChat) {
    std::mt19937 rng(11);
    static const char* words[] = {"model", "answer", "question", "数据", "代码", "python", "error", "network",
                                  "today", "summary", "function", "请问", "如何", "部署", "server", "config"};
    auto sentence = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += std::string(words[rng() % 16]) + " ";
      return s;
    };
    std::vector<Json> chats;
    for (int c = 0; c < chatCount; ++c) {
      std::string title = sentence(3);
      if (c == chatCount / 3) title += "quetzalcoatl";  // the rare word of one title
      chats.push_back(Json{{"id", "chat-" + std::to_string(c)}, {"short", title}, {"time", c},
                           {"updated", c}, {"lastMsgPreview", sentence(3)}, {"lastMsgTime", c},
                           {"messageCount", kMessagesPerChat}, {"model", "llama3"}, {"provider", "ollama"}});
    }
    storage->store.table("zv_chats").putMany(std::move(chats));
    std::vector<Json> batch;
    for (int m = 0; m < messages; ++m) {
      std::string text = sentence(25);
      if (m == 1234) text += " zanzibarite ";  // the rare word, in an old message
      batch.push_back(Json{{"id", "msg-" + std::to_string(m)}, {"chatId", "chat-" + std::to_string(m % chatCount)},
                           {"content", text}, {"short", text.substr(0, 50)}, {"role", m % 2 ? "assistant" : "user"},
                           {"status", "completed"}, {"timestamp", 100000 + m}});
      if (batch.size() == 20000) storage->store.table("zv_messages").putMany(std::move(batch)), batch.clear();
    }
    if (!batch.empty()) storage->store.table("zv_messages").putMany(std::move(batch));
    storage->search.refresh();  // the one-off indexing of a fresh database
  }
};

std::unique_ptr<World> current;
int currentSize = 0;

World& world(int messages) {
  if (currentSize != messages) {
    current.reset();
    current = std::make_unique<World>(messages);
    currentSize = messages;
  }
  return *current;
}

void search(benchmark::State& state, int messages, const char* query, std::size_t expected) {
  auto& w = world(messages);
  for (auto _ : state) {
    Json r = w.storage->chatData.searchChats(query);
    if (r["results"].size() != expected) state.SkipWithError("unexpected result count");
    benchmark::DoNotOptimize(r);
  }
  state.counters["chats"] = w.chatCount;
}

struct Case {
  const char* name;
  const char* query;
  std::size_t expected;
};

}  // namespace

int main(int argc, char** argv) {
  const Case cases[] = {
      {"RareWord", "Zanzibarite", 1},  {"RareTitleWord", "Quetzal", 1}, {"CommonWord", "python", 50},
      {"ShortNeedle", "zq", 0},        {"ShortRare", "zi", 1},          {"ShortCommon", "a", 50},
  };
  for (int messages : {20000, 200000, 1000000}) {
    for (const auto& c : cases) {
      benchmark::RegisterBenchmark((std::string("BM_Search") + c.name + "/" + std::to_string(messages)).c_str(),
                                   [messages, c](benchmark::State& state) { search(state, messages, c.query, c.expected); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current.reset();
  return 0;
}
