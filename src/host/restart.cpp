/*
 * Keeps the quit handler and the restart target in one process-wide State that is created on first
 * use and guarded by a single mutex.
 */
#include "host/restart.hpp"

#include <mutex>

namespace zv::host {

namespace {
struct State {
  std::mutex mutex;  // main reads the target after the app thread has ended
  std::function<void()> quit;
  std::optional<std::string> target;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

void setQuitHandler(std::function<void()> quit) {
  std::lock_guard lock(state().mutex);
  state().quit = std::move(quit);
}

bool requestRestart(std::string program) {
  std::function<void()> quit;
  {
    std::lock_guard lock(state().mutex);
    if (!state().quit) return false;
    state().target = std::move(program);
    quit = state().quit;
  }
  // Called outside the lock, so a handler that calls back into these functions does not deadlock
  // on the non-recursive mutex.
  quit();
  return true;
}

std::optional<std::string> pendingRestart() {
  std::lock_guard lock(state().mutex);
  return state().target;
}

}  // namespace zv::host
