// Memory of very large answers: a single 10 MB text event streamed into a chat that a
// window watches, through the run, the store, the live list and the push to the window;
// then two more, then one of 15 MB. Prints the peak resident memory above the starting
// point while each goes through, and what stays resident after it once the heap has
// given back what it can. A measurement, not a timing: run it alone.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench_storage.hpp"
#include "engine/chat_run.hpp"
#include "providers/model_client.hpp"

namespace {

using namespace zv;
using providers::StreamEvent;

constexpr std::size_t kAnswerBytes = 10u << 20;
constexpr std::size_t kLargeAnswerBytes = 15u << 20;

struct FakeCall : providers::ModelCall {
  void cancel() override { live = false; }
  bool active() const override { return live; }
  bool live = true;
};

// Kilobytes of one line of /proc/self/status ("VmHWM", "VmRSS").
long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak so far starts again from the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long settledRssKb() {
  malloc_trim(0);
  return statusKb("VmRSS");
}

struct World : bench::BenchStorage {
  std::string chatId = "bench-chat";
  int runNumber = 0;

  World() : BenchStorage("zv-bench-memory") {
    seedConversation(chatId, 200);
    watch(chatId);
  }

  // One answer whose text arrives as one event of `bytes`, to its end.
  void answer(std::size_t bytes) {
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
    providers::EventSink sink;
    std::function<void()> close;
    engine::StreamStarter starter = [&](providers::ModelRequest, providers::EventSink s, std::function<void()> c) {
      sink = std::move(s);
      close = std::move(c);
      return std::make_shared<FakeCall>();
    };
    auto run = std::make_shared<engine::ChatRun>(loop, storage->messages, starter, setup);
    run->start();
    {
      StreamEvent ev;
      ev.type = StreamEvent::Type::TextStart;
      ev.id = "t";
      sink(ev);
      ev.type = StreamEvent::Type::TextDelta;
      ev.delta.assign(bytes, 'a');
      for (std::size_t i = 80; i < bytes; i += 81) ev.delta[i] = ' ';
      sink(ev);
    }
    StreamEvent fin;
    fin.type = StreamEvent::Type::Finish;
    fin.finishReason = "stop";
    sink(fin);
    close();
    while (!run->ended()) loop.poll();
    run.reset();
    sink = nullptr;
    // The live list's gathered delta and the chat row's deferred refresh.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(400));
  }
};

}  // namespace

int main() {
  World world;
  long base = settledRssKb();
  // Peak above the start while one answer goes through, then what stays once the heap
  // has given back what it can.
  auto measure = [&](std::size_t bytes, long& peak, long& after) {
    resetPeak();
    world.answer(bytes);
    peak = std::max(peak, statusKb("VmHWM") - base);
    after = settledRssKb() - base;
  };
  long peakOne = 0, afterOne = 0, peakThree = 0, afterThree = 0, peakLarge = 0, afterLarge = 0;
  measure(kAnswerBytes, peakOne, afterOne);
  peakThree = peakOne;
  measure(kAnswerBytes, peakThree, afterThree);
  measure(kAnswerBytes, peakThree, afterThree);
  measure(kLargeAnswerBytes, peakLarge, afterLarge);
  auto mb = [](long kb) { return kb / 1024.0; };
  std::printf("one %zu MB answer event: peak %.1f MB above start, resident after it %.1f MB\n", kAnswerBytes >> 20,
              mb(peakOne), mb(afterOne));
  std::printf("three %zu MB answer events: peak %.1f MB above start, resident after them %.1f MB\n",
              kAnswerBytes >> 20, mb(peakThree), mb(afterThree));
  std::printf("one %zu MB answer event (after those): peak %.1f MB above start, resident after it %.1f MB\n",
              kLargeAnswerBytes >> 20, mb(peakLarge), mb(afterLarge));
  std::printf("window received %.1f MB in all\n", static_cast<double>(world.pushedBytes) / (1 << 20));
  return 0;
}
