#pragma once
// Retry rules for model requests: which answers are retried, and how long to wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "providers/http_client.hpp"

namespace zv {
class Loop;
}

namespace zv::providers {

struct RetryPolicy {
  int maxRetries = 2;  // attempts = maxRetries + 1
  std::chrono::milliseconds initialDelay{2000};
};

bool isRetryableStatus(long status);

// Wait before retry number `retryIndex` (0 for the first retry): the doubling backoff,
// unless the answer's retry-after-ms / retry-after (seconds or an HTTP date) gives a
// non-negative delay that is under 60 s or under the backoff.
std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int retryIndex, const HttpHeaders& headers,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime); nullopt when it is not one.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// Where retry waits are scheduled; tests put a fake clock here.
class Scheduler {
 public:
  using TimerId = std::uint64_t;
  virtual ~Scheduler() = default;
  virtual TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

class LoopScheduler : public Scheduler {
 public:
  explicit LoopScheduler(Loop& loop) : loop_(loop) {}
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  Loop& loop_;
};

}  // namespace zv::providers
