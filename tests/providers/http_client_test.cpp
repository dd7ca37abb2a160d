/*
 * Drives the HTTP client on a loop against local servers to check streaming, error statuses, stall
 * and cut-off detection, cancellation, named network errors, file-backed bodies and the
 * public-address rule. Most tests script answers on FakeHttpServer. KeepAliveServer keeps
 * connections open, so two tests can show that a public-only request never reuses a loopback
 * connection and that each redirect hop is checked. Each test starts a request, runs the loop with
 * runUntil until a handler records a result, then inspects what the handlers saw.
 */
#include "providers/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <mutex>
#include <thread>

#include "support/fake_http_server.hpp"
#include "util/loop.hpp"

using namespace std::chrono_literals;
using zv::test::Chunk;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

// Records the head, every data piece in order, the final result and how many times completion
// fired, so a test can check that completion came once or, after cancel, never.
struct Collected {
  std::optional<zv::HttpResponseHead> head;
  std::vector<std::string> chunks;
  std::optional<zv::HttpResult> result;
  int completions = 0;
};

// The handlers capture `c` by reference, so it must outlive the request unless the request is
// finished or cancelled first.
zv::HttpHandlers collect(Collected& c) {
  zv::HttpHandlers h;
  h.onHead = [&c](const zv::HttpResponseHead& head) { c.head = head; };
  h.onData = [&c](std::string_view d) { c.chunks.emplace_back(d); };
  h.onComplete = [&c](const zv::HttpResult& r) {
    c.result = r;
    ++c.completions;
  };
  return h;
}

// Members are destroyed in reverse order: the server first, then the client, then the loop the
// client was built on.
class HttpClientTest : public ::testing::Test {
 protected:
  zv::Loop loop;
  zv::HttpClient http{loop};
  FakeHttpServer server;
};

}  // namespace

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  ScriptedResponse r = ScriptedResponse::sse("", 0);
  // The 300 ms gap separates the two chunks in time, so a first chunk seen before the result shows
  // the client streams rather than buffering.
  r.chunks = {{"first", 0ms}, {"second", 300ms}};
  r.headers.emplace_back("X-Request-Id", "abc");
  server.enqueue(r);
  Collected c;
  zv::HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/chat?x=1");
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  http.start(req, collect(c));
  // The first chunk must be delivered while the second is still being held back.
  ASSERT_TRUE(loop.runUntil([&] { return !c.chunks.empty(); }, 5s));
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.head->status, 200);
  // Header lookup ignores case: the server sent X-Request-Id.
  EXPECT_EQ(zv::findHeader(c.head->headers, "x-request-id"), "abc");
  ASSERT_TRUE(loop.runUntil([&] { return c.result.has_value(); }, 5s));
  std::string all;
  for (auto& s : c.chunks) all += s;
  EXPECT_EQ(all, "firstsecond");
  EXPECT_TRUE(c.result->ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The query string stays part of the recorded target.
  EXPECT_EQ(reqs[0].target, "/v1/chat?x=1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
}

TEST_F(HttpClientTest, ErrorStatusKeepsStatusTextHeadersAndBody) {
  server.enqueue(ScriptedResponse::json(429, {{"error", {{"message", "slow down"}}}}, {{"retry-after", "1"}}));
  std::optional<zv::HttpResult> result;
  std::string body;
  zv::HttpRequest req;
  req.url = server.url("/x");
  http.fetch(req, [&](const zv::HttpResult& r, std::string b) {
    result = r;
    body = std::move(b);
  });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  // ok() holds for a 429, so it marks an exchange that completed, and the status, reason phrase,
  // headers and body are all passed through.
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->statusText, "Too Many Requests");
  EXPECT_EQ(zv::findHeader(result->headers, "Retry-After"), "1");
  EXPECT_EQ(body, R"({"error":{"message":"slow down"}})");
}

// The server sends one event and then stays silent for 10 s. With a 300 ms stall timeout the
// request must end as Stalled well under 4 s, after delivering exactly that one chunk.
TEST_F(HttpClientTest, SilentServerEndsWithStallError) {
  ScriptedResponse r = ScriptedResponse::sse("data: a\n\n");
  r.stallFor = 10s;
  server.enqueue(r);
  Collected c;
  zv::HttpRequest req;
  req.url = server.url("/s");
  req.stallTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  http.start(req, collect(c));
  ASSERT_TRUE(loop.runUntil([&] { return c.result.has_value(); }, 5s));
  EXPECT_EQ(c.result->outcome, zv::HttpResult::Outcome::Stalled);
  EXPECT_EQ(c.result->errorCode, "ESTALLED");
  EXPECT_NE(c.result->error.find("stall"), std::string::npos) << c.result->error;
  EXPECT_EQ(c.chunks.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// After cancel, neither the two remaining chunks nor a completion may arrive, and the request must
// leave the active count.
TEST_F(HttpClientTest, CancelStopsCallbacks) {
  ScriptedResponse r = ScriptedResponse::sse("");
  r.chunks = {{"one", 0ms}, {"two", 200ms}, {"three", 200ms}};
  server.enqueue(r);
  Collected c;
  zv::HttpRequest req;
  req.url = server.url("/c");
  auto id = http.start(req, collect(c));
  ASSERT_TRUE(loop.runUntil([&] { return !c.chunks.empty(); }, 5s));
  http.cancel(id);
  auto seen = c.chunks.size();
  loop.runUntil([] { return false; }, 700ms);
  EXPECT_EQ(c.chunks.size(), seen);
  EXPECT_EQ(c.completions, 0);
  EXPECT_TRUE(loop.runUntil([&] { return http.activeCount() == 0; }, 2s));
}

// Handlers hold the caller's objects, which belong to the app thread: cancelling many
// running requests (and requests not started yet) must destroy every handler there,
// never on the network thread that drops the transfers.
TEST_F(HttpClientTest, CancelledHandlersAreDestroyedOnTheAppThread) {
  // The destructor records the thread it runs on. Both handlers hold a copy of the same
  // shared_ptr, so it runs once per request, when the last copy is released.
  struct Witness {
    std::vector<std::thread::id>* destroyedOn;
    std::mutex* mutex;
    ~Witness() {
      std::lock_guard lock(*mutex);
      destroyedOn->push_back(std::this_thread::get_id());
    }
  };
  std::vector<std::thread::id> destroyedOn;
  std::mutex mutex;
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    ScriptedResponse r = ScriptedResponse::sse("");
    // The 2 s wait before the second chunk keeps every request running when it is cancelled.
    r.chunks = {{"one", 0ms}, {"two", 2000ms}};
    server.enqueue(r);
  }
  int firstChunks = 0;
  std::vector<zv::HttpClient::RequestId> ids;
  for (int i = 0; i < kRequests; ++i) {
    auto witness = std::make_shared<Witness>(&destroyedOn, &mutex);
    zv::HttpHandlers h;
    h.onData = [witness, &firstChunks](std::string_view) { ++firstChunks; };
    h.onComplete = [witness](const zv::HttpResult&) {};
    zv::HttpRequest req;
    req.url = server.url("/slow");
    ids.push_back(http.start(req, std::move(h)));
  }
  // Cancelling once half the requests have a first chunk mixes transfers in progress with ones
  // that may not have started.
  ASSERT_TRUE(loop.runUntil([&] { return firstChunks >= kRequests / 2; }, 10s));
  for (auto id : ids) http.cancel(id);
  ASSERT_TRUE(loop.runUntil([&] { return http.activeCount() == 0; }, 10s));
  loop.runUntil([] { return false; }, 100ms);  // whatever was posted meanwhile
  std::lock_guard lock(mutex);
  // There must be exactly one destruction per request, every one of them on this thread.
  ASSERT_EQ(destroyedOn.size(), static_cast<std::size_t>(kRequests));
  for (const auto& id : destroyedOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(HttpClientTest, NetworkFailuresAreNamed) {
  struct Case { std::string url; std::string code; };
  // A port nobody listens on: bind one, then close it.
  std::string refused;
  {
    FakeHttpServer tmp;
    refused = tmp.url("/");
  }
  const Case cases[] = {{refused, "ECONNREFUSED"}, {"file:///etc/passwd", "CURLE_1"}};
  for (const auto& c : cases) {
    std::optional<zv::HttpResult> result;
    zv::HttpRequest req;
    req.url = c.url;
    http.fetch(req, [&](const zv::HttpResult& r, std::string) { result = r; });
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->outcome, zv::HttpResult::Outcome::NetworkError) << c.url;
    EXPECT_EQ(result->errorCode, c.code) << c.url << " " << result->error;
  }
}

// A body the server cuts off must finish as a NetworkError rather than as a short success.
TEST_F(HttpClientTest, CutOffBodyIsAnError) {
  ScriptedResponse r = ScriptedResponse::sse("partial");
  r.dropConnection = true;
  server.enqueue(r);
  Collected c;
  zv::HttpRequest req;
  req.url = server.url("/d");
  http.start(req, collect(c));
  ASSERT_TRUE(loop.runUntil([&] { return c.result.has_value(); }));
  EXPECT_EQ(c.result->outcome, zv::HttpResult::Outcome::NetworkError);
}

namespace {

// An HTTP/1.1 server that keeps connections open between requests, as model services do
// (the scripted server closes after each answer). Answers each path from `routes`; records
// every request line and how many connections it accepted.
class KeepAliveServer {
 public:
  struct Answer {
    int status = 200;
    std::string headers;  // extra header lines, each ending in "\r\n"
    std::string body;
  };

  // An address containing a colon is taken as IPv6. The zeroed storage binds port 0, so the system
  // picks a free port; getsockname reads it back for base_, and IPv6 hosts are bracketed in the
  // URL.
  KeepAliveServer(const char* address, std::map<std::string, Answer> routes) : routes_(std::move(routes)) {
    bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(listenFd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + std::string(address));
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    base_ = std::string("http://") + (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port_);
    // The acceptor starts one worker per connection and keeps each fd so the destructor can shut
    // it down. accept returning an error ends the loop, which the destructor brings about by
    // shutting the listening socket.
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        ++connections_;
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }

  // Joining the acceptor first means no worker or fd is added while fds_ and workers_ are walked.
  // Shutting each connection wakes its worker out of recv so the joins return, and the fds are
  // closed only after every worker has exited.
  ~KeepAliveServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
  }

  std::string url(const std::string& path) const { return base_ + path; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  // Serves requests on one connection until the peer closes. It waits for the blank line that ends
  // a head, takes the target and answers from routes_ or with a 404. No request body is read, so
  // requests are expected to have none. Every answer carries Content-Length and keep-alive, so the
  // client may reuse the connection.
  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, buffer.find("\r\n"));
      buffer.erase(0, end + 4);
      // For "GET /v1/models HTTP/1.1", the two splits leave "/v1/models".
      std::string path = line.substr(line.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      Answer answer{404, "", "missing"};
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
      }
      std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                             std::to_string(answer.body.size()) + "\r\nConnection: keep-alive\r\n" + answer.headers +
                             "\r\n" + answer.body;
      ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    }
  }

  std::map<std::string, Answer> routes_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::string base_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  int connections_ = 0;
};

// Body served for the image paths and compared with what arrives.
const std::string kPng = "\x89PNG\r\n\x1a\n0000";

// Returns nullopt if no result arrives within 10 s; body is filled only when a pointer is given.
std::optional<zv::HttpResult> runFetch(zv::Loop& loop, zv::HttpClient& http, zv::HttpRequest req, std::string* body = nullptr) {
  std::optional<zv::HttpResult> result;
  http.fetch(std::move(req), [&](const zv::HttpResult& r, std::string b) {
    result = r;
    if (body) *body = std::move(b);
  });
  loop.runUntil([&] { return result.has_value(); }, 10s);
  return result;
}

// Image requests follow redirects and set publicAddressesOnly, the combination the two address
// tests exercise.
zv::HttpRequest imageRequest(std::string url) {
  zv::HttpRequest req;
  req.url = std::move(url);
  req.followRedirects = true;
  req.publicAddressesOnly = true;
  return req;
}

// A model request leaves a connection to a service on this computer open; an image
// address from an answer on the same host must still be refused, not sent over it.
TEST_F(HttpClientTest, PublicOnlyRequestsNeverRideAnOpenLoopbackConnection) {
  // The model list first leaves a kept loopback connection open. The image from the same host must
  // then fail with kNotPublicErrorCode without ever reaching the server, as the recorded paths
  // show.
  KeepAliveServer model("127.0.0.1", {{"/v1/models", {200, "", "{}"}}, {"/secret.png", {200, "", kPng}}});
  zv::HttpRequest modelList;
  modelList.url = model.url("/v1/models");
  auto first = runFetch(loop, http, modelList);
  ASSERT_TRUE(first && first->ok() && first->status == 200);

  auto image = runFetch(loop, http, imageRequest(model.url("/secret.png")));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->ok());
  EXPECT_EQ(image->errorCode, zv::kNotPublicErrorCode) << image->error;
  EXPECT_EQ(model.paths(), std::vector<std::string>{"/v1/models"});

  // The model's own next request still may use that connection.
  auto again = runFetch(loop, http, modelList);
  ASSERT_TRUE(again && again->ok());
}

// Here [::1] stands for a public host (the tests may reach nothing else) and 127.0.0.1
// for this computer: a redirect from the "public" host to the open loopback connection
// is refused at that hop.
bool onlyIpv6LoopbackIsPublic(std::string_view address) { return address == "::1"; }

TEST(HttpClientAddressTest, EveryRedirectHopIsCheckedReusedConnectionsIncluded) {
  zv::Loop loop;
  // The address predicate passed as the second constructor argument makes ::1 count as public
  // here.
  zv::HttpClient http{loop, &onlyIpv6LoopbackIsPublic};
  KeepAliveServer local("127.0.0.1", {{"/v1/models", {200, "", "{}"}}, {"/secret.png", {200, "", kPng}}});
  KeepAliveServer outside("::1", {{"/ok.png", {200, "", kPng}},
                                  {"/hop", {302, "Location: " + local.url("/secret.png") + "\r\n", ""}}});
  zv::HttpRequest modelList;
  modelList.url = local.url("/v1/models");
  auto first = runFetch(loop, http, modelList);
  ASSERT_TRUE(first && first->ok());

  // An allowed address still loads, on a connection of its own that is not kept.
  std::string body;
  auto ok = runFetch(loop, http, imageRequest(outside.url("/ok.png")), &body);
  ASSERT_TRUE(ok && ok->ok()) << (ok ? ok->error : "no answer");
  EXPECT_EQ(body, kPng);
  auto okAgain = runFetch(loop, http, imageRequest(outside.url("/ok.png")));
  ASSERT_TRUE(okAgain && okAgain->ok());
  // Two fetches need two connections: the public-only request did not keep its connection for the
  // next one.
  EXPECT_EQ(outside.connections(), 2);

  auto hop = runFetch(loop, http, imageRequest(outside.url("/hop")));
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->errorCode, zv::kNotPublicErrorCode) << hop->error;
  EXPECT_EQ(local.paths(), std::vector<std::string>{"/v1/models"});
}

}  // namespace

// Large bodies go between a file and the network thread; onData never sees them.
TEST_F(HttpClientTest, BodiesStreamFromAndToFiles) {
  // The process id in the folder name keeps separate test processes from sharing it.
  auto dir = std::filesystem::temp_directory_path() / ("zv-http-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 3 << 20 gives 3145728 bytes of repeating alphabet, a known body for both the upload comparison
  // and the download check.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  { std::ofstream(dir / "up.bin", std::ios::binary) << big; }

  // A PUT gets 201 only when the whole upload arrived intact; any other request streams the big
  // body in 64 KiB pieces.
  server.setHandler([&](const zv::test::CapturedRequest& request) {
    if (request.method == "PUT") return ScriptedResponse::text(request.body == big ? 201 : 400, "");
    return ScriptedResponse::stream(big, "application/octet-stream", 1 << 16);
  });
  struct Case {
    const char* what;
    std::string method, bodyFile, responseFile;
    long status;         // when the request works
    const char* errorCode;  // when it does not
  };
  // Both file failures must end with status 0 and EFILE, whether the body file is missing or the
  // response file's folder does not exist.
  std::vector<Case> cases = {
      {"upload", "PUT", (dir / "up.bin").string(), "", 201, ""},
      {"download", "GET", "", (dir / "down.bin").string(), 200, ""},
      {"missing body file", "PUT", (dir / "absent.bin").string(), "", 0, "EFILE"},
      {"response file in a missing folder", "GET", "", (dir / "no/such/down.bin").string(), 0, "EFILE"},
  };
  for (const auto& c : cases) {
    Collected got;
    std::uint64_t lastProgress = 0;
    zv::HttpHandlers h = collect(got);
    h.onProgress = [&](std::uint64_t sent, std::uint64_t, std::uint64_t received, std::uint64_t) {
      // Keeps whichever direction has moved more, so one check covers both uploads and downloads.
      lastProgress = std::max(sent, received);
    };
    zv::HttpRequest req;
    req.method = c.method;
    req.url = server.url("/f");
    req.bodyFile = c.bodyFile;
    req.responseFile = c.responseFile;
    http.start(req, h);
    ASSERT_TRUE(loop.runUntil([&] { return got.result.has_value(); }, 60s)) << c.what;
    EXPECT_EQ(got.result->errorCode, c.errorCode) << c.what << ": " << got.result->error;
    EXPECT_EQ(got.result->status, c.status) << c.what;
    // A GET's body goes to the file, so onData must stay silent; the PUT's reply may still come
    // through onData.
    EXPECT_TRUE(got.chunks.empty() || c.method == "PUT") << c.what;
    EXPECT_LE(lastProgress, big.size()) << c.what;
  }
  // The download case's file must hold the whole body, byte for byte.
  std::ifstream in(dir / "down.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
  std::filesystem::remove_all(dir);
}
