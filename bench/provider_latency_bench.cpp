// Delay from a stream byte leaving a loopback server to its event on the app thread:
// server socket -> libcurl network thread -> Loop::post -> SSE decoder -> event.
// Each iteration sends one SSE event carrying its send time and waits for it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "providers/model_client.hpp"
#include "util/loop.hpp"

using namespace zv::providers;
using Clock = std::chrono::steady_clock;

namespace {

// Server and client run in one process on the steady clock, so a stamp sent by the server can be
// subtracted directly from the receiver's time.
std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Serves one streaming response and sends one event each time it is asked to.
class PacedServer {
 public:
  // Port zero lets the kernel pick a free loopback port, which port() reports.
  PacedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set under m_ so run's wait cannot miss it. Shutting down the listening socket
  // unblocks accept if no client ever connected.
  ~PacedServer() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // pending_ counts requests, so calls made faster than the server sends still give one event
  // each.
  void sendOne() {
    {
      std::lock_guard l(m_);
      ++pending_;
    }
    cv_.notify_all();
  }

 private:
  // Serves only the first connection and reads only the request head, then answers with a chunked
  // event-stream head. After that it sends one chunk per pending request. The stamp is taken after
  // the lock is released, right before the send.
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[65536];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (;;) {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stop_ || pending_ > 0; });
      if (stop_) break;
      --pending_;
      l.unlock();
      std::string payload = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(nowNs()) + "\"}}]}\n\n";
      char size[32];
      // Chunk sizes are hex: a 100-byte payload gives "64\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
      std::string chunk = size + payload + "\r\n";
      ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool stop_ = false;
};

// One stream is opened before the loop and stays open. Each iteration asks for one event and uses
// that event's latency as its manual time.
void BM_ByteToEventLatency(benchmark::State& state) {
  zv::Loop loop;
  zv::HttpClient http(loop);
  LoopScheduler scheduler(loop);
  PacedServer server;
  ModelClientConfig config;
  config.provider = "custom_bench";
  config.model = "m";
  config.baseURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto client = createModelClient(ModelClientContext{http, scheduler}, config);
  ModelRequest req;
  req.messages.push_back({"user", {ModelPart::makeText("hi")}});
  std::vector<double> latenciesUs;
  std::int64_t lastStamp = 0;
  bool got = false;
  // Only TextDelta events count; their text is the server's send time in nanoseconds.
  auto call = client->stream(req, [&](const StreamEvent& e) {
    if (e.type != StreamEvent::Type::TextDelta) return;
    lastStamp = std::stoll(e.delta);
    latenciesUs.push_back(static_cast<double>(nowNs() - lastStamp) / 1000.0);
    got = true;
  });
  for (auto _ : state) {
    got = false;
    server.sendOne();
    loop.runUntil([&] { return got; }, std::chrono::seconds(5));
    state.SetIterationTime(latenciesUs.empty() ? 0 : latenciesUs.back() / 1e6);
  }
  // Sorting gives the percentiles by index: 2000 samples put p99 at index 1980.
  call->cancel();
  if (!latenciesUs.empty()) {
    std::sort(latenciesUs.begin(), latenciesUs.end());
    state.counters["median_us"] = latenciesUs[latenciesUs.size() / 2];
    state.counters["p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    state.counters["max_us"] = latenciesUs.back();
  }
}
BENCHMARK(BM_ByteToEventLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
