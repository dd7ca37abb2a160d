#include "providers/http_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/fake_http_server.hpp"
#include "util/loop.hpp"

using namespace std::chrono_literals;
using zv::test::Chunk;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

struct Collected {
  std::optional<zv::HttpResponseHead> head;
  std::vector<std::string> chunks;
  std::optional<zv::HttpResult> result;
  int completions = 0;
};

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

class HttpClientTest : public ::testing::Test {
 protected:
  zv::Loop loop;
  zv::HttpClient http{loop};
  FakeHttpServer server;
};

}  // namespace

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  ScriptedResponse r = ScriptedResponse::sse("", 0);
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
  EXPECT_EQ(zv::findHeader(c.head->headers, "x-request-id"), "abc");
  ASSERT_TRUE(loop.runUntil([&] { return c.result.has_value(); }, 5s));
  std::string all;
  for (auto& s : c.chunks) all += s;
  EXPECT_EQ(all, "firstsecond");
  EXPECT_TRUE(c.result->ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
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
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->statusText, "Too Many Requests");
  EXPECT_EQ(zv::findHeader(result->headers, "Retry-After"), "1");
  EXPECT_EQ(body, R"({"error":{"message":"slow down"}})");
}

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
  ASSERT_TRUE(loop.runUntil([&] { return firstChunks >= kRequests / 2; }, 10s));
  for (auto id : ids) http.cancel(id);
  ASSERT_TRUE(loop.runUntil([&] { return http.activeCount() == 0; }, 10s));
  loop.runUntil([] { return false; }, 100ms);  // whatever was posted meanwhile
  std::lock_guard lock(mutex);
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
