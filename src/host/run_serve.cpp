#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "host/front_doors.hpp"
#include "host/host_methods.hpp"
#include "host/restart.hpp"
#include "host/serve_auth.hpp"
#include "host/serve_server.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/percent_encode.hpp"

namespace zv::host {

namespace {
const log::Logger logger("Serve");

}  // namespace

int runServe(Loop& loop, Rpc& rpc, const Paths& paths, const ServeOptions& options) {
  std::string token = options.token.empty() ? makeToken() : options.token;
  log::addSecret(token);
  if (token.size() < 16) logger.warn("the given token is short; anyone who guesses it can use this server");

  registerHostMethods(rpc, paths, nullptr);
  ServeConfig config{options.host, options.port, token, LocalFiles(paths)};
  config.sessionFile = paths.dataDir + "/serve-session";
  ServeServer server(loop, rpc, config);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "Zentrova: " << e.what() << std::endl;
    return 1;
  }
  // Printed directly: the logger would (rightly) hide the token.
  std::cout << "Zentrova serving at " << server.baseUrl() << "?token=" << percentEncode(token) << std::endl;

  auto stop = [&] {
    logger.info("stopping");
    server.stop();
    // Let the closed connections unwind (bridge clients disconnect) before the loop ends.
    loop.after(std::chrono::milliseconds(50), [&loop] { loop.stop(); });
  };
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  // A restart (after a restore or an update) ends the server the same way.
  setQuitHandler(stop);
  loop.run();
  setQuitHandler({});
  signals.cancel();
  return 0;
}

}  // namespace zv::host
