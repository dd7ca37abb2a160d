// Opening a long chat over `zentrova serve`: the time from sending `messages.subscribe` on
// the bridge's WebSocket until the first screen (the newest 100 messages) has arrived, and
// until the whole list has, at 500, 5,000 and 50,000 messages; and the program's resident
// memory added by the open chat against the size of the list's JSON.
// Targets: first screen at most 10 ms at every size (flat); memory added at most 2 times
// the list's JSON.
//
// Runs the real program (next to this binary, or $ZENTROVA_BIN) on a data directory
// seeded here with one conversation of messages of about 450 bytes of JSON. The same
// timing in the page, in chromium: bench/ui/first_screen.mjs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "util/json.hpp"
#include "util/loop.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using zv::Json;

const std::string kToken = "benchbenchbenchbenchbenchbench00";
const std::string kChat = "bench-chat";

std::string programPath() {
  if (const char* bin = std::getenv("ZENTROVA_BIN")) return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "zentrova").string();
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One conversation of `count` completed messages, alternating question and answer.
void seed(const fs::path& dir, int count) {
  zv::Loop loop;
  zv::storage::MemoryKv kv;
  auto db = zv::storage::openDatabaseFile(dir.string());
  zv::storage::StorageServices storage(loop, *db, zv::storage::StoragePaths{dir.string(), dir.string()}, kv);
  storage.open();
  storage.store.table("zv_chats").put(Json{{"id", kChat}, {"short", "bench"}, {"time", 1}, {"updated", 1},
                                           {"lastMsgPreview", ""}, {"messageCount", count}});
  std::vector<Json> messages;
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    std::string body = "Message " + std::to_string(i) + ": " + std::string(280, i % 2 ? 'a' : 'q');
    messages.push_back(Json{{"id", id}, {"chatId", kChat}, {"content", body}, {"short", body.substr(0, 50)},
                            {"role", i % 2 ? "assistant" : "user"}, {"status", "completed"},
                            {"timestamp", 1700000000000 + i}});
    if (messages.size() == 5000) storage.store.table("zv_messages").putMany(std::exchange(messages, {}));
  }
  if (!messages.empty()) storage.store.table("zv_messages").putMany(std::move(messages));
}

struct Server {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string port;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out) std::fclose(out);
  }
  bool start(const std::string& program, const fs::path& data) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFd[1], 1);
      ::close(pipeFd[0]);
      ::close(pipeFd[1]);
      ::execl(program.c_str(), program.c_str(), "serve", "--port", "0", "--token", kToken.c_str(), "--data-dir",
              data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFd[1]);
    out = ::fdopen(pipeFd[0], "r");
    char line[1024];
    while (port.empty() && std::fgets(line, sizeof line, out)) {
      std::string text(line);
      auto at = text.find("Zentrova serving at http://");
      if (at == std::string::npos) continue;
      auto colon = text.find(':', at + 27);
      auto slash = text.find('/', colon);
      port = text.substr(colon + 1, slash - colon - 1);
    }
    return !port.empty();
  }
};

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_OpenLongChat(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string program = programPath();
  if (!fs::exists(program)) {
    state.SkipWithError(("program not found: " + program).c_str());
    return;
  }
  fs::path data = fs::temp_directory_path() / ("zv-bench-open-" + std::to_string(::getpid()) + "-" + std::to_string(count));
  fs::remove_all(data);
  fs::create_directories(data);
  seed(data, count);
  {
    Server server;
    if (!server.start(program, data)) {
      state.SkipWithError("the program printed no address");
      return;
    }
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(server.port))});
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set("Authorization", "Bearer " + kToken); }));
    ws.read_message_max(256u << 20);
    ws.handshake("127.0.0.1:" + server.port, "/rpc");
    int nextId = 0;
    // Sends a call and reads frames until `done` says so (or its answer, when no `done`).
    auto read = [&]() {
      beast::flat_buffer buffer;
      ws.read(buffer);
      return beast::buffers_to_string(buffer.data());
    };
    auto callAndWait = [&](const std::string& method, const Json& params) {
      int id = ++nextId;
      ws.write(asio::buffer(zv::dumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})));
      for (;;) {
        auto frame = zv::parseJson(read());
        if (frame && frame->value("id", Json()) == id) return *frame;
      }
    };
    callAndWait("app.info", Json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rssBefore = residentKb(server.pid);
    double rssAddedKb = 0;
    double listBytes = 0;
    std::vector<double> firstScreen;
    std::vector<double> wholeList;
    bool first = true;
    for (auto _ : state) {
      int id = ++nextId;
      auto t0 = std::chrono::steady_clock::now();
      ws.write(asio::buffer(zv::dumpJson(
          Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "messages.subscribe"}, {"params", {{"chatId", kChat}}}})));
      double screenMs = -1;
      Json subscription;
      for (;;) {
        std::string text = read();
        // The first screen: the first reset of this subscription, found without parsing
        // a frame of megabytes.
        if (text.find("\"messages.changed\"") == std::string::npos) continue;
        if (screenMs < 0) {
          screenMs = msSince(t0);
          if (text.find("\"partial\":true") != std::string::npos) continue;
        }
        wholeList.push_back(msSince(t0));
        // The rows array as it went out: the frame without its envelope.
        auto rows = text.find("\"rows\":");
        listBytes = static_cast<double>(text.size() - rows - 7 - 2);
        auto sub = text.find("\"subscription\":");
        subscription = std::stoull(text.substr(sub + 15));
        break;
      }
      state.SetIterationTime(screenMs / 1000.0);
      firstScreen.push_back(screenMs);
      if (first) {
        first = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rssAddedKb = static_cast<double>(residentKb(server.pid) - rssBefore);
      }
      callAndWait("messages.unsubscribe", Json{{"subscription", subscription}});
    }
    state.counters["firstScreen_ms"] = median(firstScreen);
    state.counters["wholeList_ms"] = median(wholeList);
    state.counters["listJson_MB"] = listBytes / (1 << 20);
    state.counters["rssAdded_MB"] = rssAddedKb / 1024.0;
    state.counters["rssAdded_per_json"] = rssAddedKb * 1024.0 / listBytes;
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
  }
  fs::remove_all(data);
}

BENCHMARK(BM_OpenLongChat)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(500)->Arg(5000)->Arg(50000)->Iterations(9);

}  // namespace

// `--seed DIR N` only writes a conversation of N messages into DIR (for bench/ui/first_screen.mjs).
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--seed") {
    fs::create_directories(argv[2]);
    seed(argv[2], std::stoi(argv[3]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
