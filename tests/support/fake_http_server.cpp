#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zv::test {

namespace {

// ASCII case-insensitive comparison; the cast to unsigned char keeps tolower's argument in its
// valid range for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Used only when a scripted response sets no reason of its own; unlisted codes get the generic
// "Status".
std::string reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of SIGPIPE, and any result of 0 or less reports failure.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Returns the first match in the order the headers arrived.
std::optional<std::string> CapturedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A body that does not parse yields a null Json instead of an error.
Json CapturedRequest::json() const {
  auto j = parseJson(body);
  return j ? *j : Json(nullptr);
}

ScriptedResponse ScriptedResponse::json(int status, const Json& body,
                                        std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  // Content-Type is appended after the caller's headers, and the body goes out as one chunk with
  // no delay.
  r.headers.emplace_back("Content-Type", "application/json");
  r.chunks.push_back({body.dump(), {}});
  return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string contentType) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.chunks.push_back({std::move(body), {}});
  return r;
}

ScriptedResponse ScriptedResponse::stream(std::string body, std::string contentType, std::size_t chunkSize,
                                          std::chrono::milliseconds delay) {
  ScriptedResponse r;
  r.chunked = true;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  // A chunkSize of 0 means one chunk for the whole body. For example, "abcde" with size 2 gives
  // "ab", "cd" and "e", each preceded by delay. An empty body gives no chunks at all.
  if (chunkSize == 0) chunkSize = body.size() ? body.size() : 1;
  for (std::size_t i = 0; i < body.size(); i += chunkSize) r.chunks.push_back({body.substr(i, chunkSize), delay});
  return r;
}

FakeHttpServer::FakeHttpServer() {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts only after port_ is known.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  // exchange makes a second stop return at once. Shutting down and closing the listening socket
  // makes the blocked accept fail, so acceptLoop can exit.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // The accept thread is joined first so no worker is added after the swap. Workers are joined
  // outside the lock because serve locks mutex_ itself.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Queued responses are used one per request, in FIFO order, ahead of any handler.
void FakeHttpServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// The callback receives the index of each chunk after that chunk is sent.
void FakeHttpServer::onChunkSent(std::function<void(std::size_t)> fn) {
  std::lock_guard lock(mutex_);
  onChunkSent_ = std::move(fn);
}

std::vector<CapturedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Returns false if fewer than count requests were recorded before the timeout; serve notifies
// after each one.
bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::acceptLoop() {
  // A failed accept while running is retried. After stop it ends the loop.
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // The worker owns fd and closes it after serve returns.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

ScriptedResponse FakeHttpServer::next(const CapturedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      auto r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // The handler is copied and called outside the lock, so it may call enqueue or requests
    // without deadlocking on the non-recursive mutex.
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedResponse::json(404, Json{{"error", {{"message", "no scripted response"}}}});
}

void FakeHttpServer::serve(int fd) {
  // Read the head.
  std::string buf;
  char tmp[16384];
  std::size_t headEnd = std::string::npos;
  // Polls in 50 ms slices so stop is noticed, and appends at most one recv per call. It returns
  // false on peer close, error or stop.
  auto readMore = [&]() -> bool {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      int r = ::poll(&p, 1, 50);
      if (r > 0) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
    }
    return false;
  };
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) return;

  CapturedRequest req;
  std::istringstream head(buf.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  {
    std::istringstream first(line);
    std::string version;
    // The request line splits on whitespace into method, target and version.
    first >> req.method >> req.target >> version;
  }
  std::size_t contentLength = 0;
  bool expectContinue = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // strtoul yields 0 for a value it cannot parse, so such a request is read as having no body.
    if (iequals(name, "Content-Length")) contentLength = std::strtoul(value.c_str(), nullptr, 10);
    if (iequals(name, "Expect") && iequals(value, "100-continue")) expectContinue = true;
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // Drops the head and its four-byte blank line, keeping any body bytes that came in with it.
  buf.erase(0, headEnd + 4);
  // The interim reply is sent only when the body has not already fully arrived.
  if (expectContinue && buf.size() < contentLength) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (buf.size() < contentLength)
    if (!readMore()) return;
  // Bytes beyond Content-Length are ignored.
  req.body = buf.substr(0, contentLength);

  // The response is chosen before the request is recorded, so a handler calling requests() does
  // not see the current request.
  ScriptedResponse resp = next(req);
  std::function<void(std::size_t)> probe;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    probe = onChunkSent_;
  }
  cv_.notify_all();

  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                    (resp.reason.empty() ? reasonFor(resp.status) : resp.reason) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  // Every response closes its connection, so each request gets its own connection and worker.
  out += "Connection: close\r\n";
  if (resp.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    std::size_t total = 0;
    for (const auto& c : resp.chunks) total += c.data.size();
    out += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  }
  if (!sendAll(fd, out)) return;

  // Waits in 10 ms polls and peeks so nothing is consumed. It returns false if the peer closed or
  // the server is stopping.
  auto sleepFor = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      // A client that hangs up ends the wait early.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
      }
    }
    return !stopping_;
  };

  for (std::size_t i = 0; i < resp.chunks.size(); ++i) {
    const auto& c = resp.chunks[i];
    if (c.delayBefore.count() > 0 && !sleepFor(c.delayBefore)) return;
    // Empty data is skipped, because in chunked encoding a zero-size chunk would end the body
    // early.
    if (c.data.empty()) continue;
    std::string piece;
    if (resp.chunked) {
      char hex[32];
      // Chunk size in hexadecimal: 26 bytes become "1a".
      std::snprintf(hex, sizeof hex, "%zx\r\n", c.data.size());
      piece = hex + c.data + "\r\n";
    } else {
      piece = c.data;
    }
    if (!sendAll(fd, piece)) return;
    if (probe) probe(i);
  }
  // A stall holds the connection open after the last chunk, then closes it without the terminating
  // chunk.
  if (resp.stallFor) {
    sleepFor(*resp.stallFor);
    return;
  }
  if (resp.dropConnection) return;
  // After half-closing, incoming data is read until the client closes or stays silent for 200 ms,
  // since closing with unread input can make TCP send a reset.
  if (resp.chunked) sendAll(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes.
  char drain[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

std::string readFixture(std::string_view relativePath) {
  // ZV_SOURCE_DIR wins when set and non-empty; otherwise the root is found by stripping three
  // components from this source file's path, for example
  // "/src/zv/tests/support/fake_http_server.cpp" gives "/src/zv".
  const char* env = std::getenv("ZV_SOURCE_DIR");
  std::string root;
  if (env && *env) {
    root = env;
  } else {
    // This file sits at <root>/tests/support/.
    std::string self = __FILE__;
    for (int i = 0; i < 3; ++i) self = self.substr(0, self.find_last_of('/'));
    root = self;
  }
  std::string path = root + "/tests/fixtures/" + std::string(relativePath);
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable fixture throws with the full path tried.
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zv::test
