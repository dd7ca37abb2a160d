/*
 * Runs queued jobs on a fixed set of threads that share one mutex-guarded deque and a condition
 * variable. run() wraps each job so its result is posted back through the loop. Destruction sets
 * the stop flag, drops queued jobs and joins the threads.
 */
#include "util/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv {

struct WorkerPool::Impl {
  Loop& loop;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;

  explicit Impl(Loop& l) : loop(l) {}

  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        // Stop wins over queued work, though the destructor has already cleared the queue.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        log::Logger("WorkerPool").error("job failed:", e.what());
      }
    }
  }
};

WorkerPool::WorkerPool(Loop& loop, unsigned threads) : impl_(std::make_unique<Impl>(loop)) {
  // Zero threads still starts one. The raw Impl pointer stays valid because the destructor joins
  // every thread before impl_ is freed.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->jobs.clear();
  }
  impl_->wake.notify_all();
  for (auto& t : impl_->threads) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake.notify_one();
}

void WorkerPool::postToLoop(std::function<void()> fn) { impl_->loop.post(std::move(fn)); }

}  // namespace zv
