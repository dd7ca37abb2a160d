#pragma once
// The body of an async JavaScript function that yields [navigation start, first paint] in
// milliseconds since the epoch, the paint being the page's first-contentful-paint entry
// ([-1, -1] after 60 s without one). Both window programs run it, so they are timed alike.
namespace zv::bench {

inline constexpr const char* kFirstPaintScript = R"JS(
  const entry = await new Promise((resolve) => {
    const now = performance.getEntriesByName('first-contentful-paint')[0]
    if (now) return resolve(now)
    new PerformanceObserver((list) => {
      const found = list.getEntriesByName('first-contentful-paint')[0]
      if (found) resolve(found)
    }).observe({ type: 'paint', buffered: true })
    setTimeout(() => resolve(null), 60000)
  })
  return entry ? [performance.timeOrigin, performance.timeOrigin + entry.startTime] : [-1, -1]
)JS";

}  // namespace zv::bench
