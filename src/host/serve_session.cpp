/*
 * Runs each accepted connection as a coroutine. httpSession reads requests one at a time under
 * size and time limits, turns their headers into RequestFacts for authorize, and either refuses
 * and closes or answers from the embedded assets, the first document or the local-file scope. An
 * authorized WebSocket upgrade to /rpc hands the stream to webSocketSession, which registers a
 * WsClient with the Rpc bridge and passes it text frames. Each live connection registers a closer
 * in the shared ServeState through CloserGuard, so ServeServer::stop can close it; the guard
 * removes the closer when the connection ends.
 */
#include "host/serve_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>

#include "host/assets.hpp"
#include "host/client_kind.hpp"
#include "host/first_document.hpp"
#include "host/serve_server.hpp"
#include "util/log.hpp"
#include "util/rpc.hpp"
#include "util/rpc_limits.hpp"

namespace zv::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

const log::Logger logger("Serve");
// Awaited operations with this token return their error code in a tuple instead of throwing, so
// each failure is handled where it happens.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// 64 MiB of frames not yet written; send() closes the client once its queue passes this.
constexpr std::size_t kMaxQueued = 64 * 1024 * 1024;  // a client that reads slower is dropped
// Frames up to the queue's size reach the bridge, which answers those above its own limit
// with an error; larger ones end the connection.
constexpr std::size_t kMaxMessage = kMaxQueued;
// A message the bridge accepts must fit the send queue, or sending it back would always close the
// connection.
static_assert(kMaxMessageBytes < kMaxQueued, "what a window may store must fit its send queue");

// Unregisters a connection's closer when the connection ends.
struct CloserGuard {
  std::shared_ptr<ServeState> state;
  std::uint64_t id = 0;
  // Ids start at 1 and only grow, so 0 can mark a released guard; state is declared before id, so
  // it is set when nextConnection is read.
  CloserGuard(std::shared_ptr<ServeState> s, std::function<void()> closer) : state(std::move(s)), id(state->nextConnection++) {
    state->closers.emplace(id, std::move(closer));
  }
  ~CloserGuard() { release(); }
  // Safe to call more than once: after the first call id is 0 and nothing is erased.
  void release() {
    if (id) state->closers.erase(id);
    id = 0;
  }
  CloserGuard(const CloserGuard&) = delete;
  CloserGuard& operator=(const CloserGuard&) = delete;
};

// The view points into the request's own storage and is valid only while `req` lives.
std::string_view header(const Request& req, http::field field) {
  auto it = req.find(field);
  return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

template <class Body>
void addSecurityHeaders(http::response<Body>& res, std::string_view host) {
  res.set(http::field::server, "Zentrova");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  // A policy already set (the preview document, a local file) is kept, so these callers set their
  // own before this runs.
  if (!res.count("Content-Security-Policy")) {
    res.set("Content-Security-Policy", contentSecurityPolicy(host));
  }
}

http::response<http::string_body> textResponse(const Request& req, http::status status, std::string_view body,
                                               std::string_view host) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(body);
  res.keep_alive(req.keep_alive());
  // The Host was not validated for these answers; keep it out of the policy.
  addSecurityHeaders(res, host);
  res.prepare_payload();
  return res;
}

// Refusals put "localhost" into the policy, since the request's Host failed the check or was not
// trusted; bad Host and bad Origin give 403, every other verdict 401.
http::message_generator refusal(const Request& req, Verdict verdict) {
  switch (verdict) {
    case Verdict::badHost: return textResponse(req, http::status::forbidden, "Forbidden\n", "localhost");
    case Verdict::badOrigin: return textResponse(req, http::status::forbidden, "Forbidden\n", "localhost");
    default: return textResponse(req, http::status::unauthorized, "Unauthorized\n", "localhost");
  }
}

// The common end of an answer with a body: connection, security headers and length; a HEAD
// request gets the length of the body it would have had, without the body.
http::message_generator finishBodyResponse(const Request& req, http::response<http::string_body> res,
                                           std::string_view host) {
  // prepare_payload sets Content-Length from the body; for HEAD the body is then dropped and the
  // length written back, so the header still tells the full size.
  res.keep_alive(req.keep_alive());
  addSecurityHeaders(res, host);
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    auto size = res.body().size();
    res.body().clear();
    res.content_length(size);
  }
  return res;
}

http::message_generator serveAsset(const Request& req, std::string_view path, std::string_view host) {
  const EmbeddedAsset* asset = findAsset(path);
  if (!asset) return textResponse(req, http::status::not_found, "Not found\n", host);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->mime);
  // The body differs with Accept-Encoding (stored gzip or unpacked text), so caches must key on
  // it.
  res.set(http::field::vary, "Accept-Encoding");
  // Bundled files carry a content hash in their names; the document does not.
  bool hashed = path.starts_with("/assets/");
  // 31536000 seconds is 365 days; a changed file gets a new hashed name, so long caching cannot
  // serve stale content.
  res.set(http::field::cache_control, hashed ? "private, max-age=31536000, immutable" : "no-cache");
  if (acceptsGzip(header(req, http::field::accept_encoding))) {
    res.set(http::field::content_encoding, "gzip");
    res.body() = std::string(asset->gzip);
  } else {
    // Clients without gzip get the file unpacked on each request; a failed unpack gives 500 rather
    // than a broken file.
    auto plain = gunzip(asset->gzip);
    if (!plain) {
      logger.error("embedded file is corrupt:", path);
      return textResponse(req, http::status::internal_server_error, "Internal error\n", host);
    }
    res.body() = std::move(*plain);
  }
  // Set before finishBodyResponse so that addSecurityHeaders keeps this policy instead of the
  // page's.
  if (path == kPreviewDocumentPath) res.set("Content-Security-Policy", previewContentSecurityPolicy());
  return finishBodyResponse(req, std::move(res), host);
}

// The document carries what the page's first paint needs (key-value entries, settings,
// whether migrations are done), as in the desktop window: the shell paints before the
// bridge has answered anything. It holds the user's settings, so no cache keeps it.
http::message_generator serveDocument(ServeState& state, const Request& req, const EmbeddedAsset& asset,
                                      std::string_view host) {
  // Always unpacked, because the first-document data is inserted into the plain text; the answer
  // is never sent gzipped.
  auto plain = gunzip(asset.gzip);
  if (!plain) {
    logger.error("embedded file is corrupt:", asset.path);
    return textResponse(req, http::status::internal_server_error, "Internal error\n", host);
  }
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset.mime);
  res.set(http::field::cache_control, "no-store");
  res.body() = withFirstDocumentData(std::move(*plain), firstDocumentData(state.rpc));
  return finishBodyResponse(req, std::move(res), host);
}

http::message_generator serveLocalFile(const ServeState& state, const Request& req, std::string_view path,
                                       std::string_view host) {
  // A path outside the scope of localFiles resolves to nothing and gets the same 404 as a missing
  // file.
  auto real = state.localFiles.resolve(path);
  if (!real) {
    logger.warn("local file refused:", std::string(path));
    return textResponse(req, http::status::not_found, "Not found\n", host);
  }
  beast::error_code ec;
  http::file_body::value_type body;
  std::error_code fsec;
  // Directories and other non-regular files get 404 before any open is tried.
  if (!std::filesystem::is_regular_file(*real, fsec)) return textResponse(req, http::status::not_found, "Not found\n", host);
  body.open(real->c_str(), beast::file_mode::scan, ec);
  if (ec) return textResponse(req, http::status::not_found, "Not found\n", host);
  // The size is read before the body is moved into the response, and is set as Content-Length
  // explicitly since a file body is not prepared like a string body.
  auto size = body.size();
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  res.set(http::field::content_type, localFileMime(*real));
  res.set(http::field::cache_control, "private, no-cache");
  // A stored file is data, never a document that runs in our origin (an SVG could carry script).
  res.set("Content-Security-Policy", "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox");
  res.keep_alive(req.keep_alive());
  addSecurityHeaders(res, host);
  res.content_length(size);
  if (req.method() == http::verb::head) {
    // For HEAD every header of the file response, including its policies and length, is copied
    // onto an empty body, so no file content is written.
    http::response<http::empty_body> head{http::status::ok, req.version()};
    for (const auto& f : res) head.set(f.name_string(), f.value());
    head.keep_alive(req.keep_alive());
    head.content_length(size);
    return head;
  }
  return res;
}

http::message_generator handleRequest(ServeState& state, Request& req, const AuthDecision& auth) {
  std::string_view host = header(req, http::field::host);
  std::string_view target(req.target().data(), req.target().size());
  // The redirect carries the cookie and sends the browser to the address without the token,
  // whatever the method.
  if (auth.verdict == Verdict::redirectWithCookie) {
    http::response<http::string_body> res{http::status::found, req.version()};
    res.set(http::field::location, auth.location);
    res.set(http::field::set_cookie, auth.setCookie);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    addSecurityHeaders(res, host);
    res.prepare_payload();
    return res;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = textResponse(req, http::status::method_not_allowed, "Method not allowed\n", host);
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  // Query and fragment are cut off, so "/app?x=1#y" is looked up as "/app".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  // /rpc only answers as a WebSocket; a plain request gets 426.
  if (path == "/rpc") return textResponse(req, http::status::upgrade_required, "WebSocket only\n", host);
  if (path.starts_with(kLocalFilePrefix)) return serveLocalFile(state, req, path, host);
  const EmbeddedAsset* asset = findAsset(path);
  // Only the document gets serveDocument's first-paint data and no-store; any other path, found or
  // not, goes to serveAsset, which answers 404 when nothing matches.
  if (asset && asset->path == "/index.html") return serveDocument(state, req, *asset, host);
  return serveAsset(req, path, host);
}

// One WebSocket client of the bridge. Frames from the core are queued and written in order.
struct WsClient : std::enable_shared_from_this<WsClient> {
  explicit WsClient(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
  bool writing = false;
  bool closed = false;
  // Frames handed over and frames written, and who waits for a count to be written.
  std::uint64_t queuedFrames = 0;
  std::uint64_t sentFrames = 0;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting;

  // A frame is counted and queued before the size check, so the frame that crosses the limit is
  // the one that closes the client.
  void send(std::string frame) {
    if (closed) return;
    ++queuedFrames;
    queuedBytes += frame.size();
    queue.push_back(std::move(frame));
    if (queuedBytes > kMaxQueued) {
      logger.warn("client reads too slowly; closing its connection");
      close();
      return;
    }
    // Only one writeAll runs at a time; frames queued while it runs are picked up by its loop,
    // keeping them in order.
    if (!writing) {
      writing = true;
      asio::co_spawn(ws.get_executor(), writeAll(shared_from_this()), asio::detached);
    }
  }

  // Holding `self` keeps the client alive until the queue is written, even after the bridge's weak
  // pointers expire.
  static asio::awaitable<void> writeAll(std::shared_ptr<WsClient> self) {
    while (!self->queue.empty() && !self->closed) {
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(self->queue.front()), nothrow);
      // close() may have emptied the queue while the write was in flight.
      if (ec || self->closed) {
        self->close();
        break;
      }
      // Bytes are subtracted only after the write completes, so a frame in flight still counts
      // toward kMaxQueued.
      self->queuedBytes -= self->queue.front().size();
      self->queue.pop_front();
      ++self->sentFrames;
      // Waiters are stored with non-decreasing counts, so only the front needs checking; with 3
      // frames queued a waiter stored as 3 runs after the third write, even if later frames are
      // queued. Posting rather than calling keeps the callback out of this loop.
      while (!self->waiting.empty() && self->waiting.front().first <= self->sentFrames) {
        asio::post(self->ws.get_executor(), std::move(self->waiting.front().second));
        self->waiting.pop_front();
      }
    }
    self->writing = false;
  }

  // Runs `fn` once every frame handed over so far is written (a long conversation's whole
  // list waits until its first screen has left). Dropped when the connection closes.
  void whenSent(std::function<void()> fn) {
    if (closed) return;
    // When nothing is pending the callback still runs later through the executor, never inside
    // this call.
    if (sentFrames >= queuedFrames) {
      asio::post(ws.get_executor(), std::move(fn));
      return;
    }
    waiting.emplace_back(queuedFrames, std::move(fn));
  }

  // Clearing the queue and dropping waiters means pending callbacks never run; shutting and
  // closing the socket makes the pending read and any write fail, which ends both coroutines.
  void close() {
    if (closed) return;
    closed = true;
    queue.clear();
    queuedBytes = 0;
    waiting.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

asio::awaitable<void> webSocketSession(std::shared_ptr<ServeState> state, beast::tcp_stream stream, Request req) {
  // The HTTP timeout is turned off here; the WebSocket timeout option set next takes over idle
  // checks.
  beast::get_lowest_layer(stream).expires_never();
  auto client = std::make_shared<WsClient>(std::move(stream));
  client->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  client->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "Zentrova");
  }));
  // A larger frame makes async_read fail, which ends the read loop and the connection.
  client->ws.read_message_max(kMaxMessage);
  // A frame goes out in one write rather than in 4 KB fragments, each a turn of the loop.
  client->ws.auto_fragment(false);
  auto [acceptEc] = co_await client->ws.async_accept(req, nothrow);
  // A failed handshake returns before anything is registered with the server or the bridge.
  if (acceptEc) co_return;

  // The closer and both bridge callbacks hold weak pointers, so neither the closer map nor the
  // bridge keeps the client alive once this coroutine and writeAll are done.
  CloserGuard guard(state, [weak = std::weak_ptr<WsClient>(client)] {
    if (auto c = weak.lock()) c->close();
  });
  ClientId id = state->rpc.connect(
      [weak = std::weak_ptr<WsClient>(client)](std::string frame) {
        if (auto c = weak.lock()) c->send(std::move(frame));
      },
      [weak = std::weak_ptr<WsClient>(client)](std::function<void()> fn) {
        if (auto c = weak.lock()) c->whenSent(std::move(fn));
      });
  setClientKind(id, ClientKind::browser);
  logger.debug("bridge client connected:", id);

  beast::flat_buffer buffer;
  while (!client->closed) {
    auto [ec, n] = co_await client->ws.async_read(buffer, nothrow);
    if (ec) break;
    // Text frames go to the bridge; binary frames are read and discarded.
    if (client->ws.got_text()) {
      std::string text = beast::buffers_to_string(buffer.data());
      // The buffer is emptied after each message so the next read starts clean.
      buffer.consume(buffer.size());
      state->rpc.handleMessage(id, text);
    } else {
      buffer.consume(buffer.size());
    }
  }
  // Teardown order: the socket is closed first so no further frame is queued, then the bridge and
  // client-kind records are removed; the guard erases the closer when the coroutine returns.
  client->close();
  state->rpc.disconnect(id);
  forgetClient(id);
  logger.debug("bridge client disconnected:", id);
}

asio::awaitable<void> httpSession(std::shared_ptr<ServeState> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // The closer refers to `stream` in this coroutine frame; the guard is declared after it, so it
  // is destroyed and unregistered before the stream goes away.
  auto guard = std::make_unique<CloserGuard>(state, [&stream] {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  });
  beast::flat_buffer buffer;
  bool authenticated = false;
  while (!state->stopping) {
    // A new parser for each request, with 16 KiB for headers and 64 KiB for a body; exceeding
    // either is a read error.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    // A stranger gets a few seconds to show the token; a known client may idle longer.
    if (authenticated) {
      stream.expires_after(std::chrono::seconds(60));
    } else {
      // Until one request has passed authorize, the connection gets only authTimeout (5 s by
      // default) to send it.
      stream.expires_after(state->authTimeout);
    }
    auto [readEc, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (readEc) {
      // Normal ends (peer closed, timeout, stop closing the socket, reset) just leave; other
      // errors, such as malformed input or an exceeded limit, get a 400 built on an empty HTTP/1.1
      // request with keep-alive off.
      if (readEc != http::error::end_of_stream && readEc != beast::error::timeout && readEc != asio::error::operation_aborted &&
          readEc != asio::error::connection_reset && readEc != asio::error::bad_descriptor) {
        Request bad;
        bad.version(11);
        bad.keep_alive(false);
        co_await beast::async_write(stream, http::message_generator(textResponse(bad, http::status::bad_request, "Bad request\n", "localhost")), nothrow);
      }
      break;
    }
    Request req = parser.release();

    // The facts are views into `req`, which lives for the whole iteration, covering the authorize
    // call.
    RequestFacts facts;
    facts.method = std::string_view(req.method_string().data(), req.method_string().size());
    facts.target = std::string_view(req.target().data(), req.target().size());
    facts.host = header(req, http::field::host);
    facts.hasOrigin = req.find(http::field::origin) != req.end();
    facts.origin = header(req, http::field::origin);
    facts.cookie = header(req, http::field::cookie);
    facts.authorization = header(req, http::field::authorization);
    facts.websocket = websocket::is_upgrade(req);
    AuthDecision auth = authorize(state->identity, facts);

    if (auth.verdict != Verdict::allow && auth.verdict != Verdict::redirectWithCookie) {
      // Only bad Host and bad Origin are logged; a missing or wrong token is not.
      if (auth.verdict != Verdict::unauthorized) logger.warn("request refused:", auth.verdict == Verdict::badHost ? "foreign Host" : "foreign Origin");
      req.keep_alive(false);
      co_await beast::async_write(stream, refusal(req, auth.verdict), nothrow);
      break;
    }
    // After one allowed or redirected request, later requests on this connection get the 60-second
    // timeout.
    authenticated = true;
    std::string_view target = facts.target;
    if (facts.websocket) {
      // An upgrade to any path other than /rpc gets 404 and the connection ends.
      if (target.substr(0, target.find('?')) != "/rpc") {
        req.keep_alive(false);
        co_await beast::async_write(stream, http::message_generator(textResponse(req, http::status::not_found, "Not found\n", facts.host)), nothrow);
        break;
      }
      // The HTTP guard is released before the stream is moved, because its closer would act on the
      // moved-from stream.
      guard.reset();  // the WebSocket session registers its own closer
      co_await webSocketSession(state, std::move(stream), std::move(req));
      // Returning here skips the half-close below, since the stream now belongs to the WebSocket
      // session.
      co_return;
    }
    http::message_generator res = handleRequest(*state, req, auth);
    // Read before the message is moved into the write.
    bool keep = res.keep_alive();
    auto [writeEc, written] = co_await beast::async_write(stream, std::move(res), nothrow);
    if (writeEc || !keep) break;
  }
  beast::error_code ec;
  // Only the sending side is shut down; the socket itself closes when the stream is destroyed at
  // the end of the coroutine.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

void startSession(std::shared_ptr<ServeState> state, tcp::socket socket) {
  auto executor = socket.get_executor();
  // Exceptions escaping the session are caught here and logged; a session without one ends
  // silently.
  asio::co_spawn(executor, httpSession(std::move(state), std::move(socket)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger.error("connection failed:", ex);
    }
  });
}

}  // namespace zv::host
