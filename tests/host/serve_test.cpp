// The serve mode end to end: a real server on 127.0.0.1, port 0, talked to by Beast clients.
#include "host/serve_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "host/assets.hpp"
#include "host/client_kind.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed 64-character hex token, the same length makeToken produces.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A short auth time-out keeps the test that waits for strangers to be closed at about a second.
const auto kAuthTimeout = std::chrono::milliseconds(1000);

// A plain blocking socket connected to 127.0.0.1:port (no asio: some tests count descriptors).
int rawConnect(std::uint16_t port, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The 20 s receive timeout makes a recv that waits for the server to close fail instead of
  // blocking the suite forever.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Keeps a blocking test client from hanging the suite when the server misbehaves.
void limitWait(tcp::socket& socket) {
  timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Each test gets a real server on a kernel-chosen port, with the loop on its own thread. It also
// has a test.echo method that reports whether the calling connection is tagged as a browser, and a
// session cookie obtained the way a browser obtains it.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree holds an image whose name has a space, a secret outside the scope, and a database
    // file inside data.
    base = fs::temp_directory_path() / ("zv-serve-" + std::to_string(::getpid()));
    fs::create_directories(base / "data/images");
    fs::create_directories(base / "outside");
    std::ofstream(base / "data/images/a b.png", std::ios::binary) << "PNGDATA";
    std::ofstream(base / "outside/secret.txt") << "secret";
    std::ofstream(base / "data/zentrova.db") << "secret database";

    rpc.add("test.echo", [](const zv::Json& params, const zv::CallContext& ctx) {
      return zv::Json{{"success", true}, {"echo", params}, {"browser", zv::host::clientKind(ctx.client) == zv::host::ClientKind::browser}};
    });
    // Port 0 lets the kernel pick a free port; the real one is read after start.
    zv::host::ServeConfig config{"127.0.0.1", 0, kToken, zv::host::LocalFiles(base / "data", base / "temp")};
    config.authTimeout = kAuthTimeout;
    server = std::make_unique<zv::host::ServeServer>(loop, rpc, config);
    server->start();
    port = server->port();
    hostHeader = "127.0.0.1:" + std::to_string(port);
    // From here on the loop thread owns rpc and server; the test thread reaches them only through
    // onLoop or loop.post.
    thread = std::thread([this] { loop.run(); });
    // The browser's way in: the token in the address buys the session cookie.
    std::string setCookie(request("/?token=" + kToken)[http::field::set_cookie]);
    // Keeps only the name=value pair before the cookie's first attribute.
    sessionCookie = setCookie.substr(0, setCookie.find(';'));
  }

  void TearDown() override {
    // The server is stopped on the loop thread, and the loop itself stops 20 ms later rather than
    // at once; join waits for both.
    loop.post([this] { server->stop(); });
    loop.post([this] { loop.after(std::chrono::milliseconds(20), [this] { loop.stop(); }); });
    thread.join();
    // The server is destroyed only after the loop thread has ended.
    server.reset();
    fs::remove_all(base);
  }

  // Runs `fn` on the loop thread and waits for it.
  template <class F>
  auto onLoop(F fn) {
    // The posted lambda captures the task by reference; this holds because result.get() blocks
    // until the loop has run the task.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
  }

  // Each request uses a new connection and HTTP/1.1, with the fixture's Host header unless `host`
  // overrides it.
  http::response<http::string_body> request(const std::string& target, Headers headers = {},
                                            http::verb method = http::verb::get, std::string host = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limitWait(socket);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host.empty() ? hostHeader : host);
    for (auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // A HEAD response carries Content-Length but no body, so the parser is told not to wait for
    // one.
    if (method == http::verb::head) parser.skip(true);
    http::read(socket, buffer, parser);
    return parser.release();
  }

  // One websocket client with its own io_context; when the handshake fails, `error` is set and
  // `refused` holds the server's HTTP answer.
  struct Ws {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::error_code error;
    http::response<http::string_body> refused;

    std::string read() {
      beast::flat_buffer buffer;
      ws.read(buffer);
      return beast::buffers_to_string(buffer.data());
    }
    // Takes the next frame as the answer, so a notification that arrives first would be read in
    // its place.
    zv::Json call(const std::string& method, const zv::Json& params, int id = 1) {
      ws.write(asio::buffer(zv::dumpJson({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})));
      return zv::Json::parse(read());
    }
  };

  std::unique_ptr<Ws> openWs(Headers headers, std::string target = "/rpc") {
    auto c = std::make_unique<Ws>();
    c->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limitWait(c->ws.next_layer());
    // Adds the test's headers (Cookie, Origin, Authorization) to the upgrade request.
    c->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    c->ws.handshake(res, hostHeader, target, c->error);
    if (c->error) c->refused = http::response<http::string_body>(res);
    return c;
  }

  std::string cookie() const { return sessionCookie; }
  std::string origin() const { return "http://" + hostHeader; }

  fs::path base;
  zv::Loop loop;
  zv::Rpc rpc;
  std::unique_ptr<zv::host::ServeServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string hostHeader;
  std::string sessionCookie;
};

// Each 401 case must also have exactly the bare body and no Set-Cookie header.
TEST_F(ServeTest, EveryRequestNeedsTheToken) {
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", "/", {}, 401},
      {"no token, asset", "/index.html", {}, 401},
      {"no token, local file", "/local-file/data/images/a%20b.png", {}, 401},
      {"wrong query token", "/?token=" + std::string(64, 'f'), {}, 401},
      {"wrong cookie", "/", {{"Cookie", "zentrova_session_" + std::to_string(port) + "=" + std::string(64, 'f')}}, 401},
      {"the token as the cookie", "/", {{"Cookie", "zentrova_session_" + std::to_string(port) + "=" + kToken}}, 401},
      {"wrong bearer", "/", {{"Authorization", "Bearer nope"}}, 401},
      {"cookie", "/", {{"Cookie", cookie()}}, 200},
      {"bearer", "/", {{"Authorization", "Bearer " + kToken}}, 200},
  };
  for (const auto& c : cases) {
    auto res = request(c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    if (c.status == 401) {
      // Nothing else: no page, no cookie, no hint of the interface.
      EXPECT_EQ(res.body(), "Unauthorized\n") << c.what;
      EXPECT_EQ(res.count(http::field::set_cookie), 0u) << c.what;
    }
  }
}

TEST_F(ServeTest, QueryTokenSetsTheCookieAndRedirects) {
  auto res = request("/?token=" + kToken);
  ASSERT_EQ(res.result_int(), 302u);
  EXPECT_EQ(res[http::field::location], "/");
  std::string setCookie(res[http::field::set_cookie]);
  // The Set-Cookie value starts with the same pair the fixture stored, so the session is the same
  // for every token login.
  EXPECT_EQ(setCookie.find(cookie() + ";"), 0u) << setCookie;
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  // Other servers on this host receive our cookies: they must not learn the token.
  EXPECT_EQ(setCookie.find(kToken), std::string::npos) << setCookie;

  // A path that reads as another host keeps the browser here.
  auto offSite = request("//attacker.example/?token=" + kToken);
  ASSERT_EQ(offSite.result_int(), 302u);
  // The doubled slash is collapsed, so the redirect is a path on this server rather than an
  // address of another host.
  EXPECT_EQ(offSite[http::field::location], "/attacker.example/");

  // The cookie the browser now holds opens the page.
  std::string pair = setCookie.substr(0, setCookie.find(';'));
  auto page = request("/", {{"Cookie", pair}});
  EXPECT_EQ(page.result_int(), 200u);
}

// A right bearer token does not help against a foreign Host header (403), while localhost with the
// same port is accepted.
TEST_F(ServeTest, ForeignHostIsRefused) {
  auto res = request("/", {{"Authorization", "Bearer " + kToken}}, http::verb::get, "attacker.example:" + std::to_string(port));
  EXPECT_EQ(res.result_int(), 403u);
  auto alias = request("/", {{"Authorization", "Bearer " + kToken}}, http::verb::get, "localhost:" + std::to_string(port));
  EXPECT_EQ(alias.result_int(), 200u);
}

TEST_F(ServeTest, ServesAssetsGzippedOrPlainWithSecurityHeaders) {
  const zv::host::EmbeddedAsset* script = nullptr;
  // Uses the first embedded .js asset, whatever it is.
  for (std::size_t i = 0; i < zv::host::kEmbeddedAssetCount && !script; ++i) {
    if (zv::host::kEmbeddedAssets[i].path.ends_with(".js")) script = &zv::host::kEmbeddedAssets[i];
  }
  ASSERT_NE(script, nullptr);
  std::string target(script->path);
  auto plainText = zv::host::gunzip(script->gzip);
  ASSERT_TRUE(plainText);

  auto gz = request(target, {{"Cookie", cookie()}, {"Accept-Encoding", "gzip, br"}});
  ASSERT_EQ(gz.result_int(), 200u);
  EXPECT_EQ(gz[http::field::content_encoding], "gzip");
  // With gzip accepted, the stored gzip bytes are sent unchanged; otherwise the gunzipped text is
  // sent.
  EXPECT_EQ(gz.body(), std::string(script->gzip));
  EXPECT_EQ(gz[http::field::content_type], script->mime);

  auto plain = request(target, {{"Cookie", cookie()}});
  ASSERT_EQ(plain.result_int(), 200u);
  EXPECT_EQ(plain.count(http::field::content_encoding), 0u);
  EXPECT_EQ(plain.body(), *plainText);

  auto document = request("/", {{"Cookie", cookie()}, {"Accept-Encoding", "gzip"}});
  ASSERT_EQ(document.result_int(), 200u);
  EXPECT_EQ(document[http::field::content_type], "text/html; charset=utf-8");
  for (const auto* res : {&gz, &plain, &document}) {
    std::string csp((*res)["Content-Security-Policy"]);
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("ws://" + hostHeader), std::string::npos);
    EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ((*res)["Referrer-Policy"], "no-referrer");
  }

  auto head = request(target, {{"Cookie", cookie()}}, http::verb::head);
  EXPECT_EQ(head.result_int(), 200u);
  // With no Accept-Encoding sent, the HEAD length is that of the plain text.
  EXPECT_EQ(head[http::field::content_length], std::to_string(plainText->size()));
  auto documentHead = request("/index.html", {{"Cookie", cookie()}}, http::verb::head);
  // The HEAD of /index.html has the length of the GET of "/", so both paths give the same
  // document.
  EXPECT_EQ(documentHead[http::field::content_length], std::to_string(document.body().size()));

  EXPECT_EQ(request("/missing.js", {{"Cookie", cookie()}}).result_int(), 404u);
  // Unknown assets get 404 and POST gets 405, even with a valid cookie.
  EXPECT_EQ(request("/", {{"Cookie", cookie()}}, http::verb::post).result_int(), 405u);
}

// The served document carries the first paint's data the way the desktop window's does, read
// through the bridge at the time of the request, and a stored value cannot end its block.
TEST_F(ServeTest, DocumentCarriesFirstPaintData) {
  // A stored value that holds a closing script tag, to test that it cannot end the data block.
  const std::string theme = "dark</script><script>alert(1)</script>";
  // Methods are added on the loop thread, which owns rpc once the server runs.
  onLoop([&] {
    rpc.add("kv.getAll", [](const zv::Json&, const zv::CallContext&) {
      return zv::Json{{"success", true}, {"entries", {{"lastRoute", "/chat/a"}}}};
    });
    rpc.add("settings.get", [theme](const zv::Json&, const zv::CallContext&) {
      return zv::Json{{"success", true}, {"settings", {{"theme", theme}}}};
    });
    rpc.add("app.ready", [](const zv::Json&, const zv::CallContext&) { return zv::Json{{"success", true}}; });
    return 0;
  });
  auto document = request("/", {{"Cookie", cookie()}});
  ASSERT_EQ(document.result_int(), 200u);
  // The document embeds data read at request time, so it must not be cached.
  EXPECT_EQ(document[http::field::cache_control], "no-store");
  const std::string open = "<script type=\"application/json\" id=\"zv-first-document\">";
  auto at = document.body().find(open);
  ASSERT_NE(at, std::string::npos) << document.body();
  // The first "</script>" after the opening tag must be the block's real end; if the theme were
  // embedded raw, the JSON would be cut short there and the checks below would fail.
  auto end = document.body().find("</script>", at);
  ASSERT_NE(end, std::string::npos);
  // The data block must lie inside the head.
  EXPECT_LT(end, document.body().find("</head>"));
  auto data = zv::parseJson(document.body().substr(at + open.size(), end - at - open.size()));
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["settings"]["theme"], theme);
  EXPECT_EQ((*data)["entries"]["lastRoute"], "/chat/a");
  EXPECT_EQ((*data)["ready"], true);
  // The page's own script still follows.
  EXPECT_NE(document.body().find("type=\"module\""), std::string::npos);
}

TEST_F(ServeTest, LocalFilesOnlyFromTheScope) {
  zv::host::LocalFiles files(base / "data", base / "temp");
  // A LocalFiles built like the server's own computes the URL; the space in the name is
  // percent-encoded.
  std::string inside = *files.urlFor((base / "data/images/a b.png").string());
  EXPECT_EQ(inside, "/local-file/data/images/a%20b.png");
  auto res = request(inside, {{"Cookie", cookie()}});
  ASSERT_EQ(res.result_int(), 200u) << inside;
  EXPECT_EQ(res.body(), "PNGDATA");
  EXPECT_EQ(res[http::field::content_type], "image/png");
  // Local files are served with a sandboxing policy.
  EXPECT_NE(std::string(res["Content-Security-Policy"]).find("sandbox"), std::string::npos);

  // Refused targets: encoded and plain "..", an absolute path outside the scope, a folder, a
  // missing file, and a non-image file inside data.
  const std::string refused[] = {
      "/local-file/data/..%2Foutside%2Fsecret.txt",
      "/local-file/data/../outside/secret.txt",
      "/local-file" + (base / "outside/secret.txt").string(),
      "/local-file/data/images",  // a folder
      "/local-file/data/images/missing.png",
      "/local-file/data/zentrova.db",  // the data directory's own files are not images
  };
  for (const auto& target : refused) {
    auto r = request(target, {{"Cookie", cookie()}});
    EXPECT_EQ(r.result_int(), 404u) << target;
    // Each one is a plain 404 whose body never holds the secret text.
    EXPECT_EQ(r.body().find("secret"), std::string::npos);
  }
}

TEST_F(ServeTest, WebSocketRoundTrip) {
  auto c = openWs({{"Cookie", cookie()}, {"Origin", origin()}});
  ASSERT_FALSE(c->error) << c->error.message();
  // Non-ASCII text and a closing script tag come back unchanged, and the connection is tagged as a
  // browser.
  auto answer = c->call("test.echo", {{"text", "héllo </script>"}}, 7);
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["echo"]["text"], "héllo </script>");
  EXPECT_EQ(answer["result"]["browser"], true);

  auto unknown = c->call("no.such", zv::Json::object(), 8);
  // -32601 is JSON-RPC "method not found".
  EXPECT_EQ(unknown["error"]["code"], -32601);

  c->ws.close(websocket::close_code::normal);
  // The bridge forgets the client once its socket is gone.
  for (int i = 0; i < 100 && onLoop([this] { return rpc.clientCount(); }) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(onLoop([this] { return rpc.clientCount(); }), 0u);
}

TEST_F(ServeTest, WebSocketAuthAndOrigin) {
  // A tool with the bearer token and no Origin header may connect.
  auto bearer = openWs({{"Authorization", "Bearer " + kToken}});
  EXPECT_FALSE(bearer->error) << "a tool with the bearer token and no Origin";

  auto foreign = openWs({{"Cookie", cookie()}, {"Origin", "http://attacker.example"}});
  EXPECT_TRUE(foreign->error);
  // The refused handshake keeps the HTTP status: 403 for a foreign origin and 401 for a missing
  // token.
  EXPECT_EQ(foreign->refused.result_int(), 403u);

  auto noToken = openWs({{"Origin", origin()}});
  EXPECT_TRUE(noToken->error);
  EXPECT_EQ(noToken->refused.result_int(), 401u);

  auto wrongPath = openWs({{"Cookie", cookie()}}, "/other");
  // Only /rpc accepts an upgrade.
  EXPECT_TRUE(wrongPath->error);
}

TEST_F(ServeTest, NotificationsReachEveryTab) {
  auto a = openWs({{"Cookie", cookie()}, {"Origin", origin()}});
  auto b = openWs({{"Cookie", cookie()}, {"Origin", origin()}});
  ASSERT_FALSE(a->error);
  ASSERT_FALSE(b->error);
  // A call each proves both are registered with the bridge.
  a->call("test.echo", zv::Json::object());
  b->call("test.echo", zv::Json::object());
  EXPECT_EQ(onLoop([this] { return rpc.clientCount(); }), 2u);

  onLoop([this] {
    // A notification goes to every connected client and has no id.
    rpc.notify("kv.changed", {{"key", "k"}, {"value", "v"}});
    return 0;
  });
  for (auto* c : {a.get(), b.get()}) {
    auto frame = zv::Json::parse(c->read());
    EXPECT_EQ(frame["method"], "kv.changed");
    EXPECT_EQ(frame["params"]["value"], "v");
    EXPECT_FALSE(frame.contains("id"));
  }
}

TEST_F(ServeTest, StopClosesOpenSockets) {
  auto c = openWs({{"Cookie", cookie()}});
  ASSERT_FALSE(c->error);
  c->call("test.echo", zv::Json::object());
  onLoop([this] {
    // Stopping the server closes the open websocket, so the next read fails.
    server->stop();
    return 0;
  });
  beast::flat_buffer buffer;
  beast::error_code ec;
  c->ws.read(buffer, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServeTest, StrangersThatShowNoTokenAreClosedSoon) {
  // Silent, and stopped halfway through the headers: both closed after the auth time-out
  // (the test waits up to 20 s; the old limit was 60 s).
  for (std::string sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1")}) {
    int fd = rawConnect(port);
    ASSERT_GE(fd, 0);
    if (!sent.empty()) { ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size())); }
    char buf[512];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "still open: " << sent;
    ::close(fd);
  }

  // A client that showed the token may idle longer on its kept-alive connection.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  limitWait(socket);
  beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    http::request<http::string_body> req{http::verb::get, "/index.html", 11};
    req.set(http::field::host, hostHeader);
    req.set(http::field::cookie, cookie());
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    // Waits 1.5 times the auth time-out between two requests on the same connection; the second
    // still succeeds, so the time-out does not apply after a valid cookie.
    if (i == 0) std::this_thread::sleep_for(kAuthTimeout + kAuthTimeout / 2);
  }
}

TEST_F(ServeTest, AcceptPausesWhenDescriptorsRunOutAndRecovers) {
  std::mutex mutex;
  int acceptFailures = 0;
  // Counts the log lines that report a failed accept.
  auto sink = zv::log::addSink([&](const zv::log::Record& r) {
    std::lock_guard lock(mutex);
    if (r.message.find("accept failed") != std::string::npos) ++acceptFailures;
  });
  // Sockets made while descriptors are still free; they connect once none are left, so the
  // server's accept fails (EMFILE) with connections waiting.
  std::vector<int> clients;
  // The client sockets are created while descriptors are still free.
  for (int i = 0; i < 8; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  int highest = 0;
  // The highest descriptor number now open; the limit is set just above it.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(entry.path().filename()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // the gaps below the limit
  // dup fills every free number below the limit, so no descriptor is left; the server runs in this
  // process and shares the limit.
  for (int fd; (fd = ::dup(clients.front())) >= 0;) fillers.push_back(fd);
  // connect needs no new descriptor, so the connections wait while the server's accept has none to
  // use.
  for (int& fd : clients) fd = rawConnect(port, fd);

  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  int failures;
  {
    std::lock_guard lock(mutex);
    failures = acceptFailures;
  }
  // Descriptors and the limit are restored before the checks, so a failed check cannot leave the
  // process starved.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // A spinning loop logs thousands in this time; a pausing one a line per episode.
  EXPECT_GE(failures, 1);
  // One or two failures show that accept pauses after a failure instead of retrying at once.
  EXPECT_LE(failures, 2);

  // Descriptors are back: the waiting connections are taken and new requests answered.
  EXPECT_EQ(request("/", {{"Cookie", cookie()}}).result_int(), 200u);
  for (int fd : clients) {
    // Sockets whose connect failed were already closed and hold -1.
    if (fd >= 0) ::close(fd);
  }
  zv::log::removeSink(sink);
}

}  // namespace
