#pragma once
// The HTTP + WebSocket server of `zentrova serve`. Runs on the loop's io_context; every
// member is called on the loop thread except where noted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/file_scope.hpp"
#include "host/serve_auth.hpp"

namespace zv {
class Loop;
class Rpc;
}  // namespace zv

namespace zv::host {

struct ServeConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;  // 0: any free port
  std::string token;          // required, never empty
  LocalFiles localFiles;      // what /local-file/ may serve
  // A connection that has not shown the token this long after it opened is closed, so
  // idle or hostile sockets cannot pile up.
  std::chrono::milliseconds authTimeout{5000};
  // Where the session value is kept between runs for the same token; empty: new each start.
  std::string sessionFile{};
};

// State shared by the listener and its connections.
struct ServeState {
  Loop& loop;
  Rpc& rpc;
  ServeIdentity identity;
  LocalFiles localFiles;
  std::chrono::milliseconds authTimeout{5000};
  bool stopping = false;
  std::uint64_t nextConnection = 1;
  std::map<std::uint64_t, std::function<void()>> closers;  // closes one live connection
};

class ServeServer {
 public:
  ServeServer(Loop& loop, Rpc& rpc, ServeConfig config);
  ~ServeServer();
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Binds and starts accepting. Throws std::runtime_error with the reason on failure.
  // May be called before the loop runs.
  void start();
  // The port actually bound (the real one when 0 was asked for).
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/", with IPv6 hosts in brackets.
  std::string baseUrl() const;
  // Stops accepting and closes every connection.
  void stop();
  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::host
