#include "util/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <optional>
#include <unordered_map>
#include <thread>

namespace zv {

namespace asio = boost::asio;

// Timers share one asio timer armed for the earliest deadline. Most timers are
// time-out guards that are cancelled long before they expire, and re-arming a
// kernel timer for each of them costs a system call per store call; here adding a
// later deadline or cancelling one touches only the queue.
struct Loop::Impl {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::multimap<Clock::time_point, TimerId>::iterator at;
    std::function<void()> fn;
  };
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::steady_timer wake{io};
  std::multimap<Clock::time_point, TimerId> queue;
  std::unordered_map<TimerId, Pending> pending;
  std::optional<Clock::time_point> armedFor;
  std::uint64_t armGeneration = 0;
  TimerId nextTimer = 1;
  std::thread::id owner = std::this_thread::get_id();

  void arm(Clock::time_point deadline) {
    armedFor = deadline;
    std::uint64_t generation = ++armGeneration;
    wake.expires_at(deadline);
    wake.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != armGeneration) return;  // re-armed or shut down
      armedFor.reset();
      fire();
    });
  }

  // One due timer at a time: a timer may cancel another that is due in the same turn.
  void fire() {
    auto now = Clock::now();
    while (!queue.empty() && queue.begin()->first <= now) {
      auto node = pending.find(queue.begin()->second);
      auto fn = std::move(node->second.fn);
      pending.erase(node);
      queue.erase(queue.begin());
      fn();
    }
    if (!queue.empty() && (!armedFor || queue.begin()->first < *armedFor)) arm(queue.begin()->first);
  }
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}
Loop::~Loop() = default;

void Loop::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

Loop::TimerId Loop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  TimerId id = impl_->nextTimer++;
  auto deadline = Impl::Clock::now() + delay;
  auto at = impl_->queue.emplace(deadline, id);
  impl_->pending.emplace(id, Impl::Pending{at, std::move(fn)});
  // A cancelled earlier deadline may still be armed: it wakes once for nothing.
  if (!impl_->armedFor || deadline < *impl_->armedFor) impl_->arm(deadline);
  return id;
}

void Loop::cancel(TimerId id) {
  auto it = impl_->pending.find(id);
  if (it == impl_->pending.end()) return;
  impl_->queue.erase(it->second.at);
  impl_->pending.erase(it);
}

void Loop::run() {
  impl_->owner = std::this_thread::get_id();
  impl_->io.restart();
  impl_->io.run();
}

void Loop::stop() { impl_->io.stop(); }
bool Loop::stopped() const { return impl_->io.stopped(); }
bool Loop::inLoopThread() const { return impl_->owner == std::this_thread::get_id(); }

std::size_t Loop::poll() {
  impl_->owner = std::this_thread::get_id();
  if (impl_->io.stopped()) impl_->io.restart();
  return impl_->io.poll();
}

bool Loop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  impl_->owner = std::this_thread::get_id();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (impl_->io.stopped()) impl_->io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    impl_->io.run_one_for(std::chrono::milliseconds(20));
  }
  return done();
}

asio::io_context& Loop::context() { return impl_->io; }

}  // namespace zv
