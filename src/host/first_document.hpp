#pragma once
// What the page needs for its first paint, handed over inside the document itself: the
// key-value entries, the settings and whether the core has finished its migrations. The
// page then draws its shell at once instead of asking for each over the bridge first.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zv {
class Rpc;
using ClientId = std::uint64_t;
}

namespace zv::host {

// Gathers { entries, settings, ready } through the bridge's own methods, as a page would
// ask for them. Call on the app thread.
Json firstDocumentData(Rpc& rpc);

// `html` with `data` as an inert JSON block (id "zv-first-document") at the end of its
// head, written so that no text in the data can end the block.
std::string withFirstDocumentData(std::string html, const Json& data);

// The first document's data gathered before anyone asks for it. The desktop window gathers
// as soon as the core's loop runs; WebKit asks once its processes are up, and the scheme
// handler then answers on its own thread instead of waiting on the app thread. Any change of
// the key-value entries or settings in between drops the data, and so does a core still
// migrating, so what `take` hands out equals a gathering at the moment of the request.
class FirstDocumentAhead {
 public:
  explicit FirstDocumentAhead(Rpc& rpc) : rpc_(rpc) {}
  FirstDocumentAhead(const FirstDocumentAhead&) = delete;
  FirstDocumentAhead& operator=(const FirstDocumentAhead&) = delete;

  // App thread: gathers and watches for changes until `stop`.
  void prepare();
  // Any thread: the data, once; nullopt when there is none (not ready, changed, taken).
  std::optional<Json> take();
  // App thread: stops watching and drops what was not taken.
  void stop();

 private:
  void drop();

  Rpc& rpc_;
  std::mutex mutex_;
  std::optional<Json> data_;
  ClientId watcher_ = 0;  // app thread
};

}  // namespace zv::host
