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

// Once the first contentful paint is in: where the time from navigation start went, in ms since
// navigation start (document request and response, script ends, the page's own marks, the
// paint), plus each resource's fetch. window_paint.mjs --timeline prints it per run.
inline constexpr const char* kTimelineScript = R"JS(
  await new Promise((resolve) => {
    if (performance.getEntriesByName('first-contentful-paint')[0]) return resolve()
    new PerformanceObserver((list) => {
      if (list.getEntriesByName('first-contentful-paint')[0]) resolve()
    }).observe({ type: 'paint', buffered: true })
    setTimeout(resolve, 60000)
  })
  const r = (x) => Math.round(x)
  const nav = performance.getEntriesByType('navigation')[0] || {}
  const out = {
    origin: performance.timeOrigin,
    requestStart: r(nav.requestStart), responseStart: r(nav.responseStart), responseEnd: r(nav.responseEnd),
    domInteractive: r(nav.domInteractive), domContentLoaded: r(nav.domContentLoadedEventStart),
    loadEnd: r(nav.loadEventEnd),
  }
  for (const e of performance.getEntriesByType('mark')) out[e.name] = r(e.startTime)
  for (const e of performance.getEntriesByType('paint')) out[e.name] = r(e.startTime)
  out.resources = performance.getEntriesByType('resource').map((e) =>
    `${e.name.replace(/^.*\//, '')} ${r(e.startTime)}-${r(e.responseEnd)}`)
  return out
)JS";

}  // namespace zv::bench
