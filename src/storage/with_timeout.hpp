#pragma once
// withTimeout: races an asynchronous operation against a Loop timer. Whichever
// finishes first answers; the other is ignored. The operation is not cancelled, so
// a write that completes after its time-out still takes effect.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "storage/result.hpp"
#include "util/loop.hpp"

namespace zv::storage {

inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr const char* kDefaultTimeoutMessage = "操作超时";

// Tests shrink every limit by this factor so that time-outs fire in milliseconds.
inline double& timeoutScale() {
  static double scale = 1.0;
  return scale;
}

template <class T>
void withTimeout(Loop& loop, std::function<void(Callback<T>)> operation, int timeoutMs, std::string message,
                 Callback<T> done) {
  auto scaled = static_cast<long long>(timeoutMs * timeoutScale());
  struct State {
    bool finished = false;
    Loop::TimerId timer = 0;
    Callback<T> done;
  };
  auto state = std::make_shared<State>();
  state->done = std::move(done);
  // The operation starts first, so a timer it starts itself with the same limit
  // expires before ours and its error is the one reported.
  operation([state, &loop](Result<T> result) {
    if (state->finished) return;
    state->finished = true;
    if (state->timer) loop.cancel(state->timer);
    state->done(std::move(result));
  });
  if (state->finished) return;
  state->timer = loop.after(std::chrono::milliseconds(scaled < 1 ? 1 : scaled), [state, message = std::move(message)] {
    if (state->finished) return;
    state->finished = true;
    state->done(Error{message, StoreError::Kind::timeout});
  });
}

template <class T>
void withTimeout(Loop& loop, std::function<void(Callback<T>)> operation, Callback<T> done) {
  withTimeout<T>(loop, std::move(operation), kDefaultTimeoutMs, kDefaultTimeoutMessage, std::move(done));
}

// Runs store work later on the app thread. Tests swap in a slower one.
using Executor = std::function<void(std::function<void()>)>;

}  // namespace zv::storage
