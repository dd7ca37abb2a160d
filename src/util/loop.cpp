#include "util/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <thread>

namespace zv {

namespace asio = boost::asio;

struct Loop::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;
  TimerId nextTimer = 1;
  std::thread::id owner = std::this_thread::get_id();
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}
Loop::~Loop() = default;

void Loop::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

Loop::TimerId Loop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  TimerId id = impl_->nextTimer++;
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  impl_->timers[id] = timer;
  timer->async_wait([this, id, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled
    impl_->timers.erase(id);
    fn();
  });
  return id;
}

void Loop::cancel(TimerId id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  it->second->cancel();
  impl_->timers.erase(it);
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
