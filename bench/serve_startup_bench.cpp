// `zentrova serve` from process start to the first answered bridge call, and its resident
// memory right after. Runs the real program (next to this binary, or $ZENTROVA_BIN) on a
// fresh data directory each time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

// The same token goes to the program's --token flag and to the Authorization header of the
// WebSocket handshake.
const std::string kToken = "benchbenchbenchbenchbenchbench00";

// $ZENTROVA_BIN wins. Otherwise /proc/self/exe (Linux only) gives this binary's directory, where
// zentrova is looked for.
std::string programPath() {
  if (const char* bin = std::getenv("ZENTROVA_BIN")) return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "zentrova").string();
}

// Returns the VmRSS figure, which /proc reports in kB, or -1 if the line is absent. stol skips the
// spaces after the colon.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends SIGTERM to the program and reaps it at scope exit, early error returns included, then
// closes the pipe's read end.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out) std::fclose(out);
  }
};

void BM_ServeStartToFirstCall(benchmark::State& state) {
  const std::string program = programPath();
  if (!fs::exists(program)) {
    state.SkipWithError(("program not found: " + program).c_str());
    return;
  }
  long rssTotal = 0;
  int runs = 0;
  for (auto _ : state) {
    // The name is unique per process and run, and any leftover is removed, so each start sees an
    // empty data directory.
    fs::path data = fs::temp_directory_path() / ("zv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(runs));
    fs::remove_all(data);
    auto start = std::chrono::steady_clock::now();
    {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    Child child;
    child.pid = ::fork();
    // In the child, stdout goes into the pipe and --port 0 lets the program pick its port. If exec
    // fails, _exit(127) ends the child without running the parent's destructors or flushing its
    // buffers.
    if (child.pid == 0) {
      ::dup2(pipeFd[1], 1);
      ::close(pipeFd[0]);
      ::close(pipeFd[1]);
      ::execl(program.c_str(), program.c_str(), "serve", "--port", "0", "--token", kToken.c_str(), "--data-dir",
              data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFd[1]);
    // The parent closed its write end, so fgets sees end of file if the program exits without
    // printing an address.
    child.out = ::fdopen(pipeFd[0], "r");

    std::string port;
    char line[1024];
    while (port.empty() && std::fgets(line, sizeof line, child.out)) {
      std::string text(line);
      auto at = text.find("Zentrova serving at http://");
      if (at == std::string::npos) continue;
      auto colon = text.find(':', at + 27);
      auto slash = text.find('/', colon);
      port = text.substr(colon + 1, slash - colon - 1);
    }
    if (port.empty()) {
      state.SkipWithError("the program printed no address");
      return;
    }

    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set("Authorization", "Bearer " + kToken); }));
    ws.handshake("127.0.0.1:" + port, "/rpc");
    ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"app.info"})")));
    // Notifications (log records) may come first; the answer carries the id.
    std::string answer;
    // Reads at most 100 frames. Each frame replaces answer, so the loop stops on the first frame
    // that carries the id.
    for (int frames = 0; frames < 100 && answer.find("\"id\":1") == std::string::npos; ++frames) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      answer = beast::buffers_to_string(buffer.data());
    }
    auto answered = std::chrono::steady_clock::now();
    // The timed span covers fork, exec, the program's start-up, the handshake and the first
    // answer.
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());

    if (answer.find("\"id\":1") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + answer).c_str());
      return;
    }
    // Read while the program is still running, right after its first answer.
    rssTotal += residentKb(child.pid);
    ++runs;
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
    }  // the program stops here, before its data goes
    // Runs after the block, once Child's destructor has stopped the program.
    fs::remove_all(data);
  }
  // The average over successful runs, converted from kB to MB.
  if (runs) state.counters["rss_MB"] = static_cast<double>(rssTotal) / runs / 1024.0;
}

BENCHMARK(BM_ServeStartToFirstCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
