// One streamed update of an assistant message in a 5,000-message conversation, with
// the statistics refresh and the live-list pushes to a subscribed window, against the
// bare SQLite rewrite of that one row in the same database. Also: loading the
// conversation. Target: the streamed update at most 1.5 times the bare rewrite; a piece
// appended the way answers stream now (BM_AppendedAgainstBare) at most 1.3 times, back to
// back and paced at 20 ms.
//
// BM_StreamedUpdate writes back to back, as a fast stream does: the chat row and the
// window's deltas are gathered (at most one chat write per 250 ms, one delta per 16 ms),
// so their cost is shared by the chunks of a burst. Each update takes one turn of the
// loop, as a chunk arriving from the network does in the program.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "bench_storage.hpp"

namespace {

using namespace zv;
using namespace zv::storage;

constexpr int kMessages = 5000;

struct World : bench::BenchStorage {
  std::string chatId = "bench-chat";
  std::string lastId;
  std::string text;
  int chunks = 0;
  int answers = 0;  // answers the appending benchmark added to the conversation

  World() : BenchStorage("zv-bench-stream") {
    lastId = seedConversation(chatId, kMessages);
    watch(chatId);
  }
};

// The answer so far, one chunk longer (begun again past 4,000 characters).
const std::string& nextChunk(World& w) {
  w.text += "token" + std::to_string(w.chunks++ % 10) + " ";
  if (w.text.size() > 4000) w.text.clear();
  return w.text;
}

World& world() {
  static World w;
  return w;
}

double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Thread CPU time of `write` run the way the program writes a streamed piece: inside a
// handler of the loop (the one that took the network chunk), its flush and the window's
// delta later in the same turn, timed to the end of the turn (any gathered delta a timer
// sends included). What it costs to enter the turn (a post from outside and a poll of the
// kernel) is paid for the network chunk, stored or not, so it is left out.
template <class F>
double cpuOfLoopTurn(World& w, F&& write) {
  double start = 0;
  w.loop.post([&] {
    start = threadCpuMicros();
    write();
  });
  w.loop.poll();
  return threadCpuMicros() - start;
}

void BM_StreamedUpdate(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    nextChunk(w);
    // The store call, the live-list flush and any push to the window.
    (void)w.storage->messages.updateMessage(w.lastId, Json{{"content", w.text}, {"status", "generating"}});
    w.loop.poll();
  }
  state.counters["pushedKB"] = static_cast<double>(w.pushedBytes) / 1024.0;
}

void BM_BareRewrite(benchmark::State& state) {
  auto& w = world();
  Json record = *w.storage->store.table("zv_messages").get(w.lastId);
  sql::Statement st(*w.db, "UPDATE zv_messages SET data = ? WHERE pk = ?");
  for (auto _ : state) {
    record["content"] = nextChunk(w);
    st.bind(1, dumpJson(record)).bind(2, w.lastId);
    st.run();
    st.reset();
  }
}

// The same rewrite inside an explicit transaction, as every store write runs.
void BM_BareRewriteInTransaction(benchmark::State& state) {
  auto& w = world();
  Json record = *w.storage->store.table("zv_messages").get(w.lastId);
  sql::Statement st(*w.db, "UPDATE zv_messages SET data = ? WHERE pk = ?");
  sql::Statement begin(*w.db, "BEGIN IMMEDIATE");
  sql::Statement commit(*w.db, "COMMIT");
  for (auto _ : state) {
    record["content"] = nextChunk(w);
    begin.run();
    begin.reset();
    st.bind(1, dumpJson(record)).bind(2, w.lastId);
    st.run();
    st.reset();
    commit.run();
    commit.reset();
  }
}

// The floor of any refresh that writes the chat row: both bare rewrites in one transaction.
void BM_BareRewriteWithChatRow(benchmark::State& state) {
  auto& w = world();
  Json record = *w.storage->store.table("zv_messages").get(w.lastId);
  Json chat = *w.storage->store.table("zv_chats").get(w.chatId);
  sql::Statement st(*w.db, "UPDATE zv_messages SET data = ? WHERE pk = ?");
  sql::Statement chatSt(*w.db, "UPDATE zv_chats SET data = ?, x_updated = ? WHERE pk = ?");
  std::int64_t updated = 2000000000000;
  for (auto _ : state) {
    record["content"] = nextChunk(w);
    chat["updated"] = ++updated;
    sql::Transaction txn(*w.db);
    st.bind(1, dumpJson(record)).bind(2, w.lastId);
    st.run();
    st.reset();
    chatSt.bind(1, dumpJson(chat)).bind(2, updated).bind(3, w.chatId);
    chatSt.run();
    chatSt.reset();
    txn.commit();
  }
}

void BM_LoadConversation(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::size_t count = w.storage->messageData.getChatMessages(w.chatId)["messages"].size();
    if (count != static_cast<std::size_t>(kMessages + w.answers)) state.SkipWithError("wrong message count");
  }
}

// Both in one loop, turn about, so that the WAL's state and the machine's load are the same
// for each: the thread CPU time of a streamed update and of a bare rewrite of the same row
// with the next chunk appended, and their ratio. Each write must change the row: SQLite
// leaves a page alone when the bytes written over it are the same, so rewriting the text
// the streamed update has just stored would time a write that writes nothing.

void BM_StreamedAgainstBare(benchmark::State& state) {
  auto& w = world();
  Json record = *w.storage->store.table("zv_messages").get(w.lastId);
  sql::Statement st(*w.db, "UPDATE zv_messages SET data = ? WHERE pk = ?");
  double streamed = 0, bare = 0;
  for (auto _ : state) {
    nextChunk(w);
    streamed += cpuOfLoopTurn(w, [&] {
      (void)w.storage->messages.updateMessage(w.lastId, Json{{"content", w.text}, {"status", "generating"}});
    });
    record = *w.storage->store.table("zv_messages").get(w.lastId);
    record["content"] = nextChunk(w);
    double t2 = threadCpuMicros();
    st.bind(1, dumpJson(record)).bind(2, w.lastId);
    st.run();
    st.reset();
    bare += threadCpuMicros() - t2;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["streamedUs"] = streamed / n;
  state.counters["bareUs"] = bare / n;
  state.counters["ratio"] = streamed / bare;
}

// The way an answer streams in now: each piece appended beside its message (the message
// rewritten only when the text beside it has grown as long as the text in it), turn about
// with the bare rewrite of the same row holding the same text. Answers run to 4,000
// characters, then a new one starts (untimed). Arg 0: back to back; Arg 20: paced at
// 20 ms, so that every piece also sends the window a delta, as at a model's usual speed.
void BM_AppendedAgainstBare(benchmark::State& state) {
  auto& w = world();
  const auto pace = std::chrono::milliseconds(state.range(0));
  std::string id;
  std::string text;
  Json record;
  auto newAnswer = [&] {
    id = "bench-append-" + std::to_string(++w.answers);
    text.clear();
    record = Json{{"id", id}, {"chatId", w.chatId}, {"content", ""}, {"role", "assistant"}, {"status", "generating"},
                  {"timestamp", 5000000 + w.answers}};
    w.storage->store.table("zv_messages").put(record);
    w.loop.poll();
  };
  newAnswer();
  sql::Statement st(*w.db, "UPDATE zv_messages SET data = ? WHERE pk = ?");
  double streamed = 0, bare = 0;
  int n = 0;
  for (auto _ : state) {
    if (text.size() > 4000) {
      state.PauseTiming();
      newAnswer();
      state.ResumeTiming();
    }
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
    std::string piece = "token" + std::to_string(n++ % 10) + " ";
    text += piece;
    auto appendPiece = [&] {
      streamed += cpuOfLoopTurn(w, [&] { (void)w.storage->messages.appendStreamed(id, StreamedPiece{piece, "", "generating"}); });
    };
    auto bareRewrite = [&] {
      record["content"] = text;
      double t0 = threadCpuMicros();
      st.bind(1, dumpJson(record)).bind(2, id);
      st.run();
      st.reset();
      bare += threadCpuMicros() - t0;
    };
    // Which goes first alternates: after a pause the first one meets cold caches.
    if (n % 2) {
      appendPiece();
      bareRewrite();
    } else {
      bareRewrite();
      appendPiece();
    }
  }
  auto count = static_cast<double>(state.iterations());
  state.counters["streamedUs"] = streamed / count;
  state.counters["bareUs"] = bare / count;
  state.counters["ratio"] = streamed / bare;
}

BENCHMARK(BM_BareRewrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_AppendedAgainstBare)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_AppendedAgainstBare)->Arg(20)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_StreamedUpdate)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareRewrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareRewriteInTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareRewriteWithChatRow)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_StreamedAgainstBare)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_LoadConversation)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
