#include "util/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "util/log.hpp"

namespace zv {

namespace asio = boost::asio;

namespace {
const log::Logger logger("Loop");

// A handler that throws must not end the loop: the program would stop serving every
// window for one bad request. The failure is logged and the loop goes on.
template <class F>
void guarded(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger.error("a handler failed:", e);
  } catch (...) {
    logger.error("a handler failed with an unknown exception");
  }
}

// Runs `step` (a run, poll or run_one of the io_context) again after a handler that is
// not ours (a socket's, a coroutine's) threw out of it, until it returns normally.
template <class F>
auto keepRunning(F&& step) -> decltype(step()) {
  for (;;) {
    try {
      return step();
    } catch (const std::exception& e) {
      logger.error("a handler failed:", e);
    } catch (...) {
      logger.error("a handler failed with an unknown exception");
    }
  }
}
}  // namespace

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
  // Work the loop thread posts for itself waits here and runs when the handler that
  // posted it ends (in a handler of its own when that was a socket's), together with
  // what it posts in turn. A chain of hops (a store call, its answer, the live-list
  // flush) then costs one turn of the loop instead of a poll of the kernel between
  // every two hops. A budget lets sockets and timers in when a chain goes on and on.
  static constexpr int kReadyBudget = 64;
  std::deque<std::function<void()>> ready;
  bool drainPosted = false;
  bool inLoopHandler = false;  // one of ours is running: it runs `ready` when it ends

  // Runs one of our handlers, then what it posted.
  void handle(const std::function<void()>& fn) {
    struct Scope {
      Impl& impl;
      bool saved;
      ~Scope() {
        impl.inLoopHandler = saved;
        if (!impl.ready.empty() && !impl.drainPosted) impl.postDrain();  // over budget, or stopped
      }
    } scope{*this, inLoopHandler};
    inLoopHandler = true;
    guarded(fn);
    for (int n = 0; n < kReadyBudget && !ready.empty() && !io.stopped(); ++n) {
      auto next = std::move(ready.front());
      ready.pop_front();
      guarded(next);
    }
  }

  void postDrain() {
    drainPosted = true;
    asio::post(io, [this] {
      drainPosted = false;
      handle([] {});
    });
  }

  void arm(Clock::time_point deadline) {
    armedFor = deadline;
    std::uint64_t generation = ++armGeneration;
    wake.expires_at(deadline);
    wake.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != armGeneration) return;  // re-armed or shut down
      handle([this] {
        armedFor.reset();
        fire();
      });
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
      guarded(fn);
    }
    if (!queue.empty() && (!armedFor || queue.begin()->first < *armedFor)) arm(queue.begin()->first);
  }
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}
Loop::~Loop() = default;

namespace {
// The loop this thread is running handlers of right now, if any.
thread_local const void* runningHere = nullptr;
}  // namespace

// For the length of a run or poll: this thread runs `impl`'s handlers, none of ours yet.
struct Loop::RunningHere {
  Impl& impl;
  const void* savedLoop;
  bool savedInHandler;
  explicit RunningHere(Impl& i) : impl(i), savedLoop(runningHere), savedInHandler(i.inLoopHandler) {
    runningHere = &impl;
    impl.inLoopHandler = false;
  }
  ~RunningHere() {
    runningHere = savedLoop;
    impl.inLoopHandler = savedInHandler;
  }
};

void Loop::post(std::function<void()> fn) {
  if (runningHere != impl_.get()) {
    asio::post(impl_->io, [impl = impl_.get(), fn = std::move(fn)] { impl->handle(fn); });
    return;
  }
  impl_->ready.push_back(std::move(fn));
  if (!impl_->inLoopHandler && !impl_->drainPosted) impl_->postDrain();
}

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
  impl_->io.restart();
  RunningHere here(*impl_);
  keepRunning([&] { return impl_->io.run(); });
}

void Loop::stop() { impl_->io.stop(); }
bool Loop::stopped() const { return impl_->io.stopped(); }

std::size_t Loop::poll() {
  if (impl_->io.stopped()) impl_->io.restart();
  RunningHere here(*impl_);
  return keepRunning([&] { return impl_->io.poll(); });
}

bool Loop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (impl_->io.stopped()) impl_->io.restart();
  RunningHere here(*impl_);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    keepRunning([&] { return impl_->io.run_one_for(std::chrono::milliseconds(20)); });
  }
  return done();
}

asio::io_context& Loop::context() { return impl_->io; }

}  // namespace zv
