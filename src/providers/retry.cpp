/*
 * Decides which HTTP answers are retried and how long to wait before each retry, and schedules
 * those waits on the event loop. retryDelay reads the server's hint in this order: retry-after-ms,
 * then retry-after as seconds, then retry-after as an HTTP date measured from `now`. It falls back
 * to doubling backoff when there is no usable hint.
 */
#include "providers/retry.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/loop.hpp"

namespace zv::providers {

// Request timeout, conflict, rate limit and every 5xx status are retried; all other statuses are
// final.
bool isRetryableStatus(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  // Each format must consume the whole text, so trailing characters reject that format and the
  // next one is tried.
  const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    // Reset before each attempt, since a failed strptime may have filled some fields.
    tm = {};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') {
      // timegm reads the fields as UTC, matching the GMT in the formats.
      std::time_t t = timegm(&tm);
      if (t == static_cast<std::time_t>(-1)) return std::nullopt;
      return std::chrono::system_clock::from_time_t(t);
    }
  }
  return std::nullopt;
}

namespace {
std::optional<double> parseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole string must be a number: "1.5" passes, but "" or "1.5s" fail, so an HTTP date in
  // retry-after falls through to the date parse.
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}
}  // namespace

std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int retryIndex, const HttpHeaders& headers,
                                     std::chrono::system_clock::time_point now) {
  // The exponent is capped at 20 so the shift stays in range; with the 2000 ms default, retries 0,
  // 1 and 2 wait 2000, 4000 and 8000 ms.
  auto backoff = policy.initialDelay * (1LL << std::min(retryIndex, 20));
  std::optional<double> ms;
  if (auto v = parseNumber(findHeader(headers, "retry-after-ms"))) ms = *v;
  if (!ms) {
    std::string ra = findHeader(headers, "retry-after");
    if (auto secs = parseNumber(ra)) {
      ms = *secs * 1000.0;
    } else if (auto date = parseHttpDate(ra)) {
      // A date in the past gives a negative value, which the check below rejects.
      ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(*date - now).count());
    }
  }
  // Example with a backoff of 8000 ms: a hint of 30000 ms is used because it is under 60 s; a hint
  // of 90000 ms is not, so the wait is 8000 ms.
  if (ms && *ms >= 0 && (*ms < 60000 || *ms < static_cast<double>(backoff.count())))
    return std::chrono::milliseconds(static_cast<long long>(*ms));
  return std::chrono::duration_cast<std::chrono::milliseconds>(backoff);
}

Scheduler::TimerId LoopScheduler::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return loop_.after(delay, std::move(fn));
}

void LoopScheduler::cancel(TimerId id) { loop_.cancel(id); }

}  // namespace zv::providers
