#pragma once
// The app thread: one event loop that owns all application state. Other threads
// hand work to it with post(); nothing else crosses threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace zv {

class Loop {
 public:
  using TimerId = std::uint64_t;

  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Thread-safe. Runs `fn` on the loop thread, in order of posting.
  void post(std::function<void()> fn);

  // Loop thread only. Runs `fn` once after `delay`; cancel() before then drops it.
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(TimerId id);

  // Runs until stop(); the calling thread becomes the loop thread.
  void run();
  // Thread-safe.
  void stop();
  bool stopped() const;

  // Runs ready handlers without blocking (tests drive the loop with this).
  std::size_t poll();
  // Runs handlers until `done()` is true or `timeout` passes; returns done().
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  boost::asio::io_context& context();

 private:
  struct Impl;
  struct RunningHere;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv
