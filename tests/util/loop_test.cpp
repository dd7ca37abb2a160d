#include "util/loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(LoopTimers, RunInDeadlineOrderAndCancelledOnesNever) {
  zv::Loop loop;
  std::string order;
  loop.after(30ms, [&] { order += "c"; });
  auto dropped = loop.after(5ms, [&] { order += "x"; });
  loop.after(10ms, [&] { order += "a"; });
  loop.after(20ms, [&] { order += "b"; });
  loop.cancel(dropped);  // the earliest: what is armed for it must still lead to the rest
  loop.runUntil([&] { return order.size() == 3; }, 2s);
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

}  // namespace
