// The engine's cost per streamed text chunk in a 5,000-message conversation: from the
// chunk's arrival (through the think-tag filter, the reply snapshot and the segment
// cut) to the committed message write with its statistics refresh and the live-list
// push to a watching window, against the bare SQLite rewrite of the same row.
// Target: at most 2 times the bare rewrite. Also: a 2,000-chunk answer arriving at
// 500 chunks per second must not build a write backlog, and an answer's total CPU time
// grows in line with its length (BM_AnswerLength: 20,000 chunks at most 12 times 2,000).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <memory>

#include "bench_storage.hpp"
#include "engine/chat_run.hpp"
#include "providers/model_client.hpp"

namespace {

using namespace zv;
using providers::StreamEvent;

constexpr int kMessages = 5000;

struct FakeCall : providers::ModelCall {
  void cancel() override { live = false; }
  bool active() const override { return live; }
  bool live = true;
};

// Derived members go first, so the run ends before the storage it writes to.
struct World : bench::BenchStorage {
  std::string chatId = "bench-chat";
  providers::EventSink sink;
  std::function<void()> close;
  std::shared_ptr<engine::ChatRun> run;
  int runNumber = 0;

  World() : BenchStorage("zv-bench-engine") {
    seedConversation(chatId, kMessages);
    watch(chatId);
  }

  void settle() {
    while (run && !run->writesIdle()) loop.poll();
    loop.poll();  // live-list flush and pushes
  }

  // A fresh run on a fresh assistant message, its text segment open.
  void newRun() {
    if (run) {
      StreamEvent fin;
      fin.type = StreamEvent::Type::Finish;
      fin.finishReason = "stop";
      sink(fin);
      close();
      while (!run->ended()) loop.poll();
      run.reset();
    }
    std::string aid = "bench-answer-" + std::to_string(++runNumber);
    (void)storage->messages.createMessageFromObject(
        chatId, Json{{"id", aid}, {"content", ""}, {"role", "assistant"}, {"status", "waiting"}, {"timestamp", 900000 + runNumber}});
    loop.poll();
    engine::RunSetup setup;
    setup.chatId = chatId;
    setup.assistantMessageId = aid;
    setup.config.provider = "fake";
    setup.config.model = "m";
    setup.baseTimestamp = 900000 + runNumber;
    engine::StreamStarter starter = [this](providers::ModelRequest, providers::EventSink s, std::function<void()> c) {
      sink = std::move(s);
      close = std::move(c);
      return std::make_shared<FakeCall>();
    };
    run = std::make_shared<engine::ChatRun>(loop, storage->messages, starter, setup);
    run->start();
    StreamEvent start;
    start.type = StreamEvent::Type::TextStart;
    start.id = "t";
    sink(start);
    settle();
  }

  void chunk(int i) {
    StreamEvent ev;
    ev.type = StreamEvent::Type::TextDelta;
    ev.id = "t";
    ev.delta = "token" + std::to_string(i % 10) + " ";
    sink(ev);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_EngineChunk(benchmark::State& state) {
  auto& w = world();
  int i = 0;
  w.newRun();
  for (auto _ : state) {
    if (++i % 2000 == 0) {
      state.PauseTiming();
      w.newRun();
      state.ResumeTiming();
    }
    w.chunk(i);
    w.settle();
  }
  state.counters["pushedKB"] = static_cast<double>(w.pushedBytes) / 1024.0;
}

void BM_BareRewrite(benchmark::State& state) {
  auto& w = world();
  w.newRun();
  std::string id = "bench-answer-" + std::to_string(w.runNumber);
  Json record = *w.storage->store.table("zv_messages").get(id);
  sql::Statement st(*w.db, "UPDATE zv_messages SET data = ? WHERE pk = ?");
  std::string text;
  int i = 0;
  for (auto _ : state) {
    text += "token" + std::to_string(i++ % 10) + " ";
    if (text.size() > 12000) text.clear();
    record["content"] = text;
    st.bind(1, dumpJson(record)).bind(2, id);
    st.run();
    st.reset();
  }
}

// 2,000 chunks at 500 per second through the loop's timers: the largest number of
// writes waiting at any time, and how long after the last chunk the last write landed.
void BM_PacedAnswer(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    w.newRun();
    std::size_t maxBacklog = 0;
    int sent = 0;
    auto begin = std::chrono::steady_clock::now();
    std::function<void()> tick = [&] {
      w.chunk(sent++);
      maxBacklog = std::max(maxBacklog, w.run->pendingWrites());
      if (sent < 2000) w.loop.after(std::chrono::milliseconds(2), tick);
    };
    w.loop.after(std::chrono::milliseconds(2), tick);
    while (sent < 2000) w.loop.runUntil([&] { return sent >= 2000; }, std::chrono::seconds(30));
    auto lastChunk = std::chrono::steady_clock::now();
    w.settle();
    auto drained = std::chrono::steady_clock::now();
    state.counters["maxBacklog"] = static_cast<double>(maxBacklog);
    state.counters["drainMs"] = std::chrono::duration<double, std::milli>(drained - lastChunk).count();
    state.counters["streamSeconds"] = std::chrono::duration<double>(lastChunk - begin).count();
  }
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The core's CPU time for a whole answer of `chunks` chunks arriving back to back (one
// per loop turn, as the network thread posts them), from its first chunk until its last
// write has landed, with a window watching.
double answerSeconds(World& w, int chunks) {
  w.newRun();
  double t0 = threadCpuSeconds();
  for (int i = 0; i < chunks; ++i) {
    w.chunk(i);
    w.loop.poll();
  }
  w.settle();
  return threadCpuSeconds() - t0;
}

// An answer's cost must grow in line with its length: 20,000 chunks (about 140 KB) at
// most 12 times 2,000 chunks. Both lengths turn about, so load falls on both alike.
void BM_AnswerLength(benchmark::State& state) {
  auto& w = world();
  std::vector<double> shortRuns, longRuns;
  for (auto _ : state) {
    shortRuns.push_back(answerSeconds(w, 2000));
    longRuns.push_back(answerSeconds(w, 20000));
  }
  std::sort(shortRuns.begin(), shortRuns.end());
  std::sort(longRuns.begin(), longRuns.end());
  double s = shortRuns[shortRuns.size() / 2];
  double l = longRuns[longRuns.size() / 2];
  state.counters["cpu2000_ms"] = s * 1000;
  state.counters["cpu20000_ms"] = l * 1000;
  state.counters["ratio"] = l / s;
}

BENCHMARK(BM_BareRewrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_AnswerLength)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_EngineChunk)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PacedAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
