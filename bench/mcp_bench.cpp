// MCP figures.
// 1. Core time added per MCP tool call: a "tools/call" through McpHttpTransport against a
//    direct HttpClient POST of the same body to the same loopback server (alternating, medians).
// 2. Start to connected with five enabled servers, one of which never answers: the other four
//    must be connected without waiting for it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "providers/http_client.hpp"
#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "tools/mcp_client_service.hpp"
#include "tools/mcp_database.hpp"
#include "tools/mcp_http_transport.hpp"
#include "util/loop.hpp"

using Clock = std::chrono::steady_clock;
using zv::Json;

namespace {

// A keep-alive HTTP/1.1 server on 127.0.0.1 answering every POST with one event-stream
// message carrying a JSON-RPC result; `silent` accepts connections and never answers.
class LoopbackMcp {
 public:
  // sin_port stays zero, so bind takes a free port the kernel picks; getsockname reads it back
  // into port_ for url(). The accept thread starts last, once fd_ is listening.
  explicit LoopbackMcp(bool silent = false) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  // Order matters: shutting down and closing the listening socket makes the blocked accept fail,
  // so acceptLoop returns and thread_ can be joined. Only then, under m_, is each client shut
  // down, which makes its serve thread's recv return 0 so the worker can be joined. Closing the
  // sockets after the joins means no descriptor is reused while a worker still reads it.
  ~LoopbackMcp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard l(m_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : clients_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  // Each connection gets TCP_NODELAY, so small replies are not held back by Nagle's algorithm. It
  // also gets its own thread, and its socket goes into clients_ under m_ so the destructor can
  // reach it.
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard l(m_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // Serves one keep-alive connection request by request. `in` keeps any bytes past the current
  // request, so a second request that arrives in the same read is not lost. The thread ends when
  // the peer closes or a read or send fails.
  void serve(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      auto headEnd = in.find("\r\n\r\n");
      while (headEnd == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        headEnd = in.find("\r\n\r\n");
      }
      // Only these two spellings of the header are found, and a match past the head's end belongs
      // to a later request, so it is ignored. Without a match the request has no body. Example: a
      // head ending at offset 100 with Content-Length: 40 needs 144 bytes in `in` before the body
      // is cut out.
      std::size_t length = 0;
      auto cl = in.find("Content-Length: ");
      if (cl == std::string::npos) cl = in.find("content-length: ");
      if (cl != std::string::npos && cl < headEnd) length = std::stoul(in.substr(cl + 16));
      while (in.size() < headEnd + 4 + length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = in.substr(headEnd + 4, length);
      in.erase(0, headEnd + 4 + length);
      // A silent server consumes each request but never writes, so the client waits until its own
      // time-out.
      if (silent_) continue;
      std::string out;
      // A body without "id" is treated as a notification and gets an empty 202. Otherwise the
      // result depends on the method: tools/list lists one tool, echo; tools/call returns one text
      // item; any other method gets an empty object. The id is echoed, or 0 if it is missing.
      if (body.find("\"id\"") == std::string::npos) {
        out = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
      } else {
        auto parsed = zv::parseJson(body).value_or(Json::object());
        Json result = Json::object();
        if (parsed.value("method", "") == "tools/list") result = {{"tools", Json::array({{{"name", "echo"}}})}};
        if (parsed.value("method", "") == "tools/call")
          result = {{"content", Json::array({{{"type", "text"}, {"text", "Echo: hi"}}})}};
        std::string event = "event: message\ndata: " + Json{{"jsonrpc", "2.0"}, {"id", parsed.value("id", 0)}, {"result", result}}.dump() + "\n\n";
        // The body length is given, so the connection stays open for the next request; every reply
        // carries the same session id.
        out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nmcp-session-id: s1\r\nContent-Length: " +
              std::to_string(event.size()) + "\r\n\r\n" + event;
      }
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; that
      // error ends only this connection's thread.
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// Takes its vector by value, so the caller's samples keep their order. For an even count it picks
// the upper middle: four values give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double sinceUs(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Both paths share one Loop, one HttpClient and one server, so the gap between their medians is
// the time the MCP call path adds on top of the bare POST.
void BM_McpToolCallOverDirectHttp(benchmark::State& state) {
  zv::Loop loop;
  zv::HttpClient http(loop);
  LoopbackMcp server;
  zv::tools::McpHttpTransport transport(http, server.url(), {});
  const Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}};
  auto direct = [&] {
    zv::HttpRequest r;
    r.method = "POST";
    r.url = server.url();
    r.body = call.dump();
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    bool done = false;
    auto t = Clock::now();
    http.fetch(r, [&](const zv::HttpResult&, std::string) { done = true; });
    loop.runUntil([&] { return done; });
    return sinceUs(t);
  };
  // done turns true only on an ok reply, so a failed call keeps runUntil waiting.
  auto viaMcp = [&] {
    bool done = false;
    auto t = Clock::now();
    zv::tools::mcpCallTool(transport, "echo", Json{{"message", "hi"}}, std::chrono::seconds(10),
                           [&](zv::tools::McpReply reply) { done = reply.ok; });
    loop.runUntil([&] { return done; });
    return sinceUs(t);
  };
  // Fifty untimed pairs first, so both paths are measured on warm connections. The timed loop also
  // alternates the two, so drift in the machine's load falls on both series alike.
  for (int i = 0; i < 50; ++i) direct(), viaMcp();  // warm the connection cache
  std::vector<double> d, m;
  for (auto _ : state) {
    d.push_back(direct());
    m.push_back(viaMcp());
  }
  state.counters["direct_median_us"] = median(d);
  state.counters["mcp_median_us"] = median(m);
  // This is a difference of medians, not the median of per-pair differences.
  state.counters["added_median_us"] = median(m) - median(d);
}
BENCHMARK(BM_McpToolCallOverDirectHttp)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_FiveServersOneSilent(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("zv-mcp-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    zv::Loop loop;
    zv::storage::MemoryKv kv;
    auto db = zv::storage::openDatabaseFile(dir.string());
    zv::storage::StorageServices storage(loop, *db, zv::storage::StoragePaths{dir.string(), dir.string()}, kv);
    storage.open();
    zv::HttpClient http(loop);
    std::vector<std::unique_ptr<LoopbackMcp>> servers;
    for (int i = 0; i < 4; ++i) servers.push_back(std::make_unique<LoopbackMcp>());
    servers.push_back(std::make_unique<LoopbackMcp>(true));
    // The five servers, s0 to s4, are recorded once before timing, with the silent one last. Each
    // iteration builds a fresh McpClientService that reads them from this database.
    zv::tools::McpDatabase mcpDb(storage.store, nullptr);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      zv::tools::McpServerInput in;
      in.name = "s" + std::to_string(i);
      in.url = servers[i]->url();
      mcpDb.addServer(in);
    }
    // Passed as the first McpTimeouts field and reported next to the results, so all_settled_ms
    // can be set against it.
    const auto connectLimit = std::chrono::milliseconds(1000);
    std::vector<double> answering, all;
    for (auto _ : state) {
      zv::tools::McpClientService service(
          loop, mcpDb,
          [&](const zv::tools::McpServerConfig& s) -> std::unique_ptr<zv::tools::McpTransport> {
            return std::make_unique<zv::tools::McpHttpTransport>(http, s.url, s.headers);
          },
          [&] { return zv::tools::McpTimeouts{connectLimit, std::chrono::seconds(120)}; });
      bool done = false;
      auto t = Clock::now();
      service.initialize([&] { done = true; });
      // The first wait ends as soon as exactly four servers report Connected; that time should
      // stay well below connectLimit if the answering four do not wait on the silent one. The
      // second wait runs until initialize's callback fires.
      loop.runUntil([&] {
        int connected = 0;
        for (const auto& s : service.getAllServerStates()) connected += s.status == zv::tools::McpServerStatus::Connected;
        return connected == 4;
      });
      answering.push_back(sinceUs(t) / 1000);
      loop.runUntil([&] { return done; });
      all.push_back(sinceUs(t) / 1000);
    }
    state.counters["four_answering_connected_ms"] = median(answering);
    state.counters["all_settled_ms"] = median(all);
    state.counters["connect_limit_ms"] = static_cast<double>(connectLimit.count());
  }
  // Runs after the block closes, so storage and the database file are already destroyed when their
  // directory goes.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FiveServersOneSilent)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
