/*
 * Listens for TCP connections for the serve mode and hands each accepted socket to startSession,
 * together with a shared ServeState holding the identity, the local-file scope, the stopping flag
 * and a map of closers for live connections. start() must run first: it binds, fixes the identity
 * (token, host, real port, session value) and only then begins accepting, so no connection is
 * authorized against an empty identity. Accept failures pause on a timer instead of retrying at
 * once. stop() and the destructor set the shared stopping flag, close the listener and cancel the
 * timer; stop() also closes every registered connection.
 */
#include "host/serve_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <stdexcept>

#include "host/serve_session.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv::host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
const log::Logger logger("Serve");
}

struct ServeServer::Impl {
  // config is declared before state, so it is already built when the state's initializer copies
  // its localFiles and authTimeout; the identity stays empty until start() fills it.
  Impl(Loop& loop, Rpc& rpc, ServeConfig serveConfig)
      : config(std::move(serveConfig)),
        state(std::make_shared<ServeState>(
            ServeState{loop, rpc, {}, this->config.localFiles, this->config.authTimeout, false, 1, {}})),
        acceptor(loop.context()),
        backoffTimer(loop.context()) {}

  ServeConfig config;
  std::shared_ptr<ServeState> state;
  tcp::acceptor acceptor;
  asio::steady_timer backoffTimer;
  std::chrono::milliseconds backoff{0};
  std::uint16_t port = 0;

  void accept() {
    // The handler holds its own shared_ptr to the state, so after the destructor has run it can
    // still read the stopping flag and return before touching `this`.
    acceptor.async_accept([this, state = state](const boost::system::error_code& ec, tcp::socket socket) {
      if (state->stopping || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of file descriptors (a flood of connections) or another passing failure: the
        // listener stays readable, so trying again at once would spin. Wait, longer each time.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        // Only the first failure after a success warns, because only then is the pause 50 ms:
        // backoff is 0, doubling gives 0, and the clamp lifts it to 50; later failures give 100,
        // 200, 400, 800, then 1000 ms each time.
        if (backoff == std::chrono::milliseconds(50)) logger.warn("accept failed:", ec.message(), "- pausing");
        backoffTimer.expires_after(backoff);
        backoffTimer.async_wait([this, state](const boost::system::error_code& waitEc) {
          if (!waitEc && !state->stopping) accept();
        });
        return;
      }
      // A successful accept resets the pause, so the next failure starts again at 50 ms.
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      startSession(state, std::move(socket));
      accept();
    });
  }
};

ServeServer::ServeServer(Loop& loop, Rpc& rpc, ServeConfig config)
    : impl_(std::make_unique<Impl>(loop, rpc, std::move(config))) {}

ServeServer::~ServeServer() {
  impl_->state->stopping = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->backoffTimer.cancel();
}

void ServeServer::start() {
  if (impl_->config.token.empty()) throw std::runtime_error("the serve mode needs a token");
  boost::system::error_code ec;
  std::string host = impl_->config.host == "localhost" ? "127.0.0.1" : impl_->config.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto address = asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("not an IP address: " + impl_->config.host);
  tcp::endpoint endpoint(address, impl_->config.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    throw std::runtime_error("cannot listen on " + impl_->config.host + ":" + std::to_string(impl_->config.port) +
                             ": " + ec.message());
  }
  // With port 0 the system chooses a free port; this reads the one actually bound, which port()
  // and baseUrl() report.
  impl_->port = acceptor.local_endpoint().port();
  // Without a session file the cookie value is new at each start, so cookies from an earlier run
  // no longer match.
  std::string session = impl_->config.sessionFile.empty() ? makeToken()
                                                          : keptSession(impl_->config.sessionFile, impl_->config.token);
  impl_->state->identity = ServeIdentity{impl_->config.token, impl_->config.host, impl_->port, session};
  log::addSecret(impl_->state->identity.session);
  impl_->accept();
}

std::uint16_t ServeServer::port() const { return impl_->port; }

std::string ServeServer::baseUrl() const {
  std::string host = impl_->config.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

void ServeServer::stop() {
  auto& state = *impl_->state;
  // A second call, or a call after the destructor's flag, does nothing.
  if (state.stopping) return;
  state.stopping = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->backoffTimer.cancel();
  // Closing changes the map (guards erase themselves later); work on a copy.
  auto closers = state.closers;
  for (auto& [id, close] : closers) close();
}

// Counts registered closers, so plain HTTP connections and WebSocket clients are both counted.
std::size_t ServeServer::connectionCount() const { return impl_->state->closers.size(); }

}  // namespace zv::host
