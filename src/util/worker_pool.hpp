#pragma once
// A few threads for blocking work (file reads, searches) that must not hold up the app
// thread. Each job's result is handed back to the app thread through the loop.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zv {

class Loop;

class WorkerPool {
 public:
  explicit WorkerPool(Loop& loop, unsigned threads = 2);
  // Waits for the running jobs; jobs not started yet are dropped, their results never arrive.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a pool thread, then `then(result)` on the app thread.
  template <class Work, class Then>
  void run(Work work, Then then) {
    using R = std::invoke_result_t<Work&>;
    submit([this, work = std::move(work), then = std::move(then)]() mutable {
      auto result = std::make_shared<R>(work());
      postToLoop([then = std::move(then), result]() mutable { then(std::move(*result)); });
    });
  }

 private:
  void submit(std::function<void()> job);
  void postToLoop(std::function<void()> fn);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv
