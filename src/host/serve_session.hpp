#pragma once
// One accepted connection of the serve mode: HTTP requests, then possibly the /rpc
// WebSocket. Internal to the serve mode (only Asio's socket type here, no Beast).
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace zv::host {

struct ServeState;

// Starts serving `socket` on its executor; the session keeps `state` alive.
void startSession(std::shared_ptr<ServeState> state, boost::asio::ip::tcp::socket socket);

}  // namespace zv::host
