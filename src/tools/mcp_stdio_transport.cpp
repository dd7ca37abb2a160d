/*
 * Runs an MCP server as a child process and speaks newline-delimited JSON-RPC over its stdin and
 * stdout. The constructor forks and execs the command in its own process group with a reduced
 * environment, learns of an exec failure through a close-on-exec pipe, and then starts a reader
 * thread. That thread does all pipe I/O: it writes the IoShared queue to stdin, splits stdout into
 * lines posted to the Loop, where onLine matches answers to pending calls by JSON-RPC id, and logs
 * stderr. stop ends the thread, the process group and the pipes, while a process that ends on its
 * own fails every pending call and reports onLost.
 */
#include "tools/mcp_stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/log.hpp"
#include "util/loop.hpp"

extern char** environ;

namespace zv::tools {

namespace {

const log::Logger logger("McpStdioTransport");

// Variables a server may need to run at all; everything else of ours stays private.
const char* const kInherited[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "TERM", "LANG", "LC_ALL", "TMPDIR"};

void closeQuietly(int& fd) {
  // Marks the descriptor -1 after closing, so repeated stop paths never close the same number
  // twice.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Shared by the app thread and the reader thread: the pipes and the write queue.
struct IoShared {
  std::mutex mutex;
  std::deque<std::string> toWrite;
  // Tells the reader thread to leave its loop and not to report the process as ended.
  std::atomic<bool> stopping{false};
  // Write end of a non-blocking pipe whose read end the reader polls; a byte written here returns
  // poll so new queued text or stopping is seen at once.
  int wakeWrite = -1;

  void wake() {
    char c = 1;
    // A failed write is ignored: when the non-blocking pipe is full, a wake-up byte is already
    // waiting.
    if (wakeWrite >= 0) [[maybe_unused]] auto n = ::write(wakeWrite, &c, 1);
  }
};

struct McpStdioTransport::Inner : std::enable_shared_from_this<McpStdioTransport::Inner> {
  Loop& loop;
  std::string name;
  pid_t pid = -1;
  int inFd = -1, outFd = -1, errFd = -1, wakeRead = -1;
  std::shared_ptr<IoShared> io = std::make_shared<IoShared>();
  std::thread reader;
  std::int64_t requestId = 0;
  CallId nextCall = 1;
  struct Pending {
    // rpcId is the id on the wire, while the map key is the caller's CallId; timer is the call's
    // timeout.
    std::int64_t rpcId;
    Done done;
    Loop::TimerId timer;
  };
  std::map<CallId, Pending> pending;
  // Cleared by the destructor, so a posted exit report does not call onLost on a destroyed
  // transport.
  McpTransport* owner = nullptr;
  bool closed = false;

  explicit Inner(Loop& l) : loop(l) {}

  void send(const Json& message) {
    {
      std::lock_guard lock(io->mutex);
      // The newline ends the message for the server; the wake lets the reader write it without
      // waiting for other events.
      io->toWrite.push_back(dumpJson(message) + "\n");
    }
    io->wake();
  }

  void onLine(const std::string& line) {
    auto parsed = parseJson(line);
    if (!parsed || !parsed->is_object()) {
      logger.warn("[" + name + "] 无法解析的输出:", line);
      return;
    }
    const Json& m = *parsed;
    bool hasId = m.contains("id") && m["id"].is_number_integer();
    // Messages with a method come from the server: requests get error -32601 and notifications are
    // dropped.
    if (m.contains("method")) {
      // A request of the server's own (roots, sampling): this client offers none.
      if (hasId)
        send(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      return;
    }
    if (!hasId) return;
    std::int64_t id = m["id"].get<std::int64_t>();
    // Answers are matched by rpcId in a linear scan; ids with no pending call, such as calls that
    // timed out or were cancelled, are ignored.
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->second.rpcId != id) continue;
      Pending p = std::move(it->second);
      pending.erase(it);
      loop.cancel(p.timer);
      if (m.contains("error")) {
        const Json& e = m["error"];
        std::string message = e.is_object() && e.contains("message") && e["message"].is_string()
                                  ? e["message"].get<std::string>()
                                  : dumpJson(e);
        std::string code = e.is_object() && e.contains("code") ? dumpJson(e["code"]) : "undefined";
        p.done(McpReply{false, {}, "MCP error: " + message + " (code: " + code + ")"});
      } else {
        // An answer without result succeeds with a null result.
        p.done(McpReply{true, m.contains("result") ? m["result"] : Json(), {}});
      }
      return;
    }
  }

  void onExit(const std::string& reason) {
    if (closed) return;
    // pending is moved out before any done runs, so a callback that starts a new request does not
    // touch the map being walked.
    auto calls = std::move(pending);
    pending.clear();
    for (auto& [call, p] : calls) {
      loop.cancel(p.timer);
      p.done(McpReply{false, {}, reason});
    }
    if (owner && owner->onLost) owner->onLost(reason);
  }

  // Reader thread: moves bytes between the pipes and the app thread until told to stop.
  static void run(std::weak_ptr<Inner> weak, Loop& loop, std::shared_ptr<IoShared> io, int in, int out, int err,
                  int wake, std::string name) {
    std::string outLine, errLine, writing;
    bool outOpen = true, errOpen = true;
    // Runs fn on the loop thread only while Inner still exists.
    auto post = [&](std::function<void(Inner&)> fn) {
      loop.post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
      });
    };
    // Runs until stop is asked or stdout closes; a closed stderr alone only leaves the poll set.
    while (!io->stopping && outOpen) {
      // Takes one queued message at a time and writes it completely before taking the next, so
      // messages never interleave.
      if (writing.empty()) {
        std::lock_guard lock(io->mutex);
        if (!io->toWrite.empty()) {
          writing = std::move(io->toWrite.front());
          io->toWrite.pop_front();
        }
      }
      // Entries set to -1 are skipped by poll: stderr once closed, and stdin when nothing waits to
      // be written or the child's stdin is gone.
      pollfd fds[4] = {{out, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}, {wake, POLLIN, 0},
                       {writing.empty() || in < 0 ? -1 : in, POLLOUT, 0}};
      // poll waits with no timeout; a signal restarts it, and any other failure ends the loop as
      // if the process ended.
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char buf[65536];
      // Wake bytes are only drained; their job was to return from poll.
      if (fds[2].revents & POLLIN) [[maybe_unused]] auto n = ::read(wake, buf, sizeof buf);
      if (fds[3].revents & (POLLOUT | POLLERR | POLLHUP)) {
        // A short write keeps the rest for the next POLLOUT, and EAGAIN means the non-blocking
        // pipe is full for now.
        ssize_t n = ::write(in, writing.data(), writing.size());
        if (n > 0) writing.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          writing.clear();
          in = -1;  // the child closed its stdin; what it still prints is read below
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) {
          outOpen = false;
        } else {
          outLine.append(buf, static_cast<std::size_t>(n));
          for (std::size_t nl; (nl = outLine.find('\n')) != std::string::npos;) {
            std::string line = outLine.substr(0, nl);
            outLine.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Blank lines are skipped, and each complete line is posted to the loop thread as its
            // own message.
            if (line.empty()) continue;
            post([line = std::move(line)](Inner& self) { self.onLine(line); });
          }
        }
      }
      if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(err, buf, sizeof buf);
        if (n <= 0) {
          errOpen = false;
        } else {
          errLine.append(buf, static_cast<std::size_t>(n));
          for (std::size_t nl; (nl = errLine.find('\n')) != std::string::npos;) {
            logger.info("[" + name + "] " + errLine.substr(0, nl));
            errLine.erase(0, nl + 1);
          }
        }
      }
    }
    // Reported only when not stopping, so close never leads to onLost.
    if (!io->stopping) post([](Inner& self) { self.onExit("MCP server process ended"); });
  }

  void stop() {
    // Runs once, guarded by closed. SIGTERM goes to the whole group, the thread is joined, and the
    // child gets up to 50 × 10 ms = 0.5 s to end. Then the group is sent SIGKILL and the child
    // reaped if it had not ended, every descriptor is closed, and pending calls are dropped
    // without calling their done.
    if (closed) return;
    closed = true;
    io->stopping = true;
    io->wake();
    if (pid > 0) ::kill(-pid, SIGTERM);
    if (reader.joinable()) reader.join();
    if (pid > 0) {
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 50 && !ended; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // What is left of the group (the server and anything it started) ends now.
      ::kill(-pid, SIGKILL);
      if (!ended) ::waitpid(pid, &status, 0);
      pid = -1;
    }
    closeQuietly(inFd);
    closeQuietly(outFd);
    closeQuietly(errFd);
    closeQuietly(wakeRead);
    closeQuietly(io->wakeWrite);
    for (auto& [call, p] : pending) loop.cancel(p.timer);
    pending.clear();
  }
};

McpStdioTransport::McpStdioTransport(Loop& loop, const McpServerConfig& server)
    : inner_(std::make_shared<Inner>(loop)) {
  auto& in = *inner_;
  in.owner = this;
  in.name = server.name;
  if (!server.isCommand()) throw std::runtime_error("no command to start");

  int toChild[2], fromChild[2], errPipe[2], wake[2], execError[2];
  // All pipes are close-on-exec, so the child keeps only the three descriptors moved onto 0, 1 and
  // 2; the wake pipe is non-blocking so wake never blocks.
  if (::pipe2(toChild, O_CLOEXEC) || ::pipe2(fromChild, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC) ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) || ::pipe2(execError, O_CLOEXEC))
    throw std::runtime_error(std::string("cannot create pipes: ") + std::strerror(errno));

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> envText;
  // The environment is the inherited subset, followed by the server's own env entries.
  for (const char* name : kInherited)
    if (const char* v = ::getenv(name)) envText.push_back(std::string(name) + "=" + v);
  for (const auto& [k, v] : server.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{*server.command};
  for (const auto& a : server.args) argText.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Recorded so the child can tell whether its parent already died before the death signal was
  // armed.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start the process: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::dup2(errPipe[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // Replacing environ makes execvp take PATH from, and hand on, only the reduced environment.
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    // Reached only when exec failed: errno goes back through execError, whose write end closes by
    // itself on a successful exec.
    int e = errno;
    [[maybe_unused]] auto n = ::write(execError[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever runs first
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ::close(errPipe[1]);
  ::close(execError[1]);
  // The parent's write end is closed above, so this read returns 0 once exec succeeds, or the
  // child's errno when exec failed.
  int childErrno = 0;
  ssize_t got;
  do got = ::read(execError[0], &childErrno, sizeof childErrno);
  while (got < 0 && errno == EINTR);
  ::close(execError[0]);
  in.pid = pid;
  in.inFd = toChild[1];
  in.outFd = fromChild[0];
  in.errFd = errPipe[0];
  in.wakeRead = wake[0];
  in.io->wakeWrite = wake[1];
  ::fcntl(in.inFd, F_SETFL, ::fcntl(in.inFd, F_GETFL) | O_NONBLOCK);
  if (got == sizeof childErrno) {
    // No reader thread exists yet; stop reaps the child and closes the pipes before the error is
    // thrown.
    in.stop();
    throw std::runtime_error("cannot start \"" + *server.command + "\": " + std::strerror(childErrno));
  }
  logger.info("已启动 MCP 服务器进程 " + server.name + " (pid " + std::to_string(pid) + ")");
  // The thread gets copies of the descriptors and only a weak pointer, so it never keeps Inner
  // alive.
  in.reader = std::thread(&Inner::run, std::weak_ptr<Inner>(inner_), std::ref(loop), in.io, in.inFd, in.outFd,
                          in.errFd, in.wakeRead, server.name);
}

McpStdioTransport::~McpStdioTransport() {
  inner_->owner = nullptr;
  inner_->stop();
}

int McpStdioTransport::pid() const { return inner_->pid; }

McpTransport::CallId McpStdioTransport::request(const std::string& method, Json params,
                                                std::chrono::milliseconds timeout, Done done) {
  auto& in = *inner_;
  CallId call = in.nextCall++;
  // After close the failure still arrives through the loop, so done never runs inside request.
  if (in.closed) {
    in.loop.post([done = std::move(done)] { done(McpReply{false, {}, "MCP server process ended"}); });
    return call;
  }
  std::int64_t id = ++in.requestId;
  std::weak_ptr<Inner> weak = inner_;
  // If the answer came first the entry is gone and the timer does nothing; otherwise the call is
  // removed and fails with the timeout text.
  auto timer = in.loop.after(timeout, [weak, call, method, timeout] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->pending.find(call);
    if (it == self->pending.end()) return;
    Done d = std::move(it->second.done);
    self->pending.erase(it);
    d(McpReply{false, {}, timeoutText(method, timeout)});
  });
  in.pending[call] = Inner::Pending{id, std::move(done), timer};
  in.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  return call;
}

void McpStdioTransport::notify(const std::string& method, Json params, std::function<void()> sent) {
  // sent is posted once the message is queued, not once the bytes reach the child, and it still
  // runs after close.
  if (!inner_->closed) inner_->send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  if (!sent) return;
  std::weak_ptr<Inner> weak = inner_;
  inner_->loop.post([weak, sent = std::move(sent)] {
    if (weak.lock()) sent();
  });
}

void McpStdioTransport::cancel(CallId id) {
  // Removes the call without calling its done, so a late answer with its id is ignored, and tells
  // a running server with notifications/cancelled.
  auto it = inner_->pending.find(id);
  if (it == inner_->pending.end()) return;
  inner_->loop.cancel(it->second.timer);
  std::int64_t rpcId = it->second.rpcId;
  inner_->pending.erase(it);
  if (!inner_->closed)
    inner_->send(Json{{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params", {{"requestId", rpcId}, {"reason", "cancelled by the user"}}}});
}

// Shuts down as destruction does but keeps the object; later requests fail with the process-ended
// text, and no onLost is reported.
void McpStdioTransport::close() { inner_->stop(); }

}  // namespace zv::tools
