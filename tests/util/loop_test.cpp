#include "util/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"

using namespace std::chrono_literals;

namespace {

TEST(LoopTimers, RunInDeadlineOrderAndCancelledOnesNever) {
  zv::Loop loop;
  std::string order;
  // Deadlines far apart: a busy machine may pause the test between two of these calls.
  loop.after(900ms, [&] { order += "c"; });
  auto dropped = loop.after(100ms, [&] { order += "x"; });
  loop.after(300ms, [&] { order += "a"; });
  loop.after(600ms, [&] { order += "b"; });
  loop.cancel(dropped);  // the earliest: what is armed for it must still lead to the rest
  loop.runUntil([&] { return order.size() == 3; }, 10s);
  EXPECT_EQ(order, "abc");
}

TEST(LoopTimers, ATimerMayCancelAnotherDueInTheSameTurn) {
  zv::Loop loop;
  bool secondRan = false;
  zv::Loop::TimerId second = 0;
  loop.after(5ms, [&] { loop.cancel(second); });
  second = loop.after(5ms, [&] { secondRan = true; });
  std::this_thread::sleep_for(20ms);  // both are due when the loop next looks
  loop.runUntil([] { return false; }, 50ms);
  EXPECT_FALSE(secondRan);
}

TEST(LoopTimers, ATimerAddedFromATimerRuns) {
  zv::Loop loop;
  int runs = 0;
  loop.after(5ms, [&] {
    ++runs;
    loop.after(5ms, [&] { ++runs; });
  });
  EXPECT_TRUE(loop.runUntil([&] { return runs == 2; }, 2s));
}

// Work a handler posts runs after it, in order, and before work posted earlier from
// outside would run again: a chain of hops finishes in one turn.
TEST(LoopPost, WorkPostedFromAHandlerRunsAfterItInOrder) {
  zv::Loop loop;
  std::string order;
  loop.post([&] {
    order += "a";
    loop.post([&] {
      order += "c";
      loop.post([&] { order += "e"; });
    });
    loop.post([&] { order += "d"; });
    order += "b";
  });
  loop.poll();
  EXPECT_EQ(order, "abcde");
}

TEST(LoopPost, AnEndlessChainLetsTimersAndOtherThreadsIn) {
  zv::Loop loop;
  std::atomic<bool> fromThread{false};
  bool timerRan = false;
  std::function<void()> again = [&] {
    if (!(timerRan && fromThread)) loop.post(again);
  };
  loop.after(5ms, [&] { timerRan = true; });
  std::thread other([&] { loop.post([&] { fromThread = true; }); });
  loop.post(again);
  EXPECT_TRUE(loop.runUntil([&] { return timerRan && fromThread; }, 2s));
  other.join();
}

// A handler that throws is logged and the loop goes on: one bad request must not end
// the program for every window. Ours (posted, chained, timers) and foreign ones (a
// socket's or a coroutine's handler posted straight to the io_context) alike.
TEST(LoopGuard, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> logged;
  auto sink = zv::log::addSink([&](const zv::log::Record& r) {
    if (r.level == zv::log::Level::error) logged.push_back(r.message);
  });
  zv::Loop loop;
  std::string order;
  loop.post([&] {
    loop.post([] { throw std::runtime_error("chained"); });
    loop.post([&] { order += "a"; });
  });
  loop.post([] { throw std::runtime_error("posted"); });
  loop.post([&] { order += "b"; });
  loop.after(1ms, [] { throw std::runtime_error("timer"); });
  loop.after(2ms, [&] { order += "c"; });
  boost::asio::post(loop.context(), [] { throw 42; });
  boost::asio::post(loop.context(), [&] { order += "d"; });
  boost::asio::post(loop.context(), [&] { loop.after(5ms, [&] { loop.stop(); }); });
  loop.run();  // returns only through stop()
  zv::log::removeSink(sink);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, "abcd");
  for (const char* what : {"chained", "posted", "timer", "unknown exception"}) {
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const std::string& line) { return line.find(what) != std::string::npos; }))
        << what;
  }
}

TEST(LoopPost, WorkPostedAfterStopWaitsForTheNextRun) {
  zv::Loop loop;
  bool ran = false;
  loop.post([&] {
    loop.stop();
    loop.post([&] { ran = true; });
  });
  loop.poll();
  EXPECT_FALSE(ran);
  loop.poll();
  EXPECT_TRUE(ran);
}

}  // namespace
