#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (port 0) for tests: serves queued or
// computed responses, streams bodies in chunks with delays, stalls, drops
// connections, and records every request it received. Each connection runs on its
// own thread and is closed after one response.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zv::test {

struct CapturedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  Json json() const;
};

struct Chunk {
  std::string data;
  std::chrono::milliseconds delayBefore{0};
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Chunk> chunks;
  // Chunked transfer encoding (streams); otherwise Content-Length of the whole body.
  bool chunked = false;
  // After the chunks, keep the connection open and silent for this long (or until
  // the server stops or the client goes away).
  std::optional<std::chrono::milliseconds> stallFor;
  // Close the socket after the chunks without finishing the body.
  bool dropConnection = false;

  static ScriptedResponse json(int status, const Json& body, std::vector<std::pair<std::string, std::string>> headers = {});
  static ScriptedResponse text(int status, std::string body, std::string contentType = "text/plain");
  // A stream: `body` cut into pieces of `chunkSize` bytes (0 = one piece), each sent
  // after `delay`.
  static ScriptedResponse stream(std::string body, std::string contentType, std::size_t chunkSize = 0,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  static ScriptedResponse sse(std::string body, std::size_t chunkSize = 0,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return stream(std::move(body), "text/event-stream", chunkSize, delay);
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const CapturedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Responses are served in the order queued; when the queue is empty the handler
  // answers, and without one the server answers 404.
  void enqueue(ScriptedResponse response);
  void setHandler(Handler handler);

  std::vector<CapturedRequest> requests() const;
  std::size_t requestCount() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Called on the connection thread just after each body chunk has been written,
  // with its index (timing probes for benchmarks).
  void onChunkSent(std::function<void(std::size_t)> fn);

  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  ScriptedResponse next(const CapturedRequest& request);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<ScriptedResponse> queue_;
  Handler handler_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::thread> workers_;
  std::function<void(std::size_t)> onChunkSent_;
};

// Reads a file under tests/fixtures (located through ZV_SOURCE_DIR or the source
// path compiled in).
std::string readFixture(std::string_view relativePath);

}  // namespace zv::test
