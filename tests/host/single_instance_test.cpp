// One program per data directory: the lock, the hand-over of a second start to the
// running window, and the real program refusing or handing over.
#include "host/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "host/front_doors.hpp"

// Checks that one data directory admits one running program. An InstanceLock reports its holder's
// pid and role to any later taker. A socket in the data directory lets a second start ask the
// running window to show itself. The built program, spawned beside this test binary, either
// refuses a second start or hands it over. Children are started by start() with output captured to
// files, awaited through Child::wait or waitFor, and stopped by Child's destructor even when an
// assertion ends a test early; environ passes this process's environment, display settings
// included, to each child.
extern char** environ;

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each instance is a fresh folder under the system temp directory, removed with all its contents
// when it goes out of scope, so each test starts from an empty data directory.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& suffix = "") {
    // A random_device number keeps concurrent runs apart; the suffix lets a caller lengthen the
    // path on purpose.
    path = fs::temp_directory_path() / ("zv-instance-" + std::to_string(std::random_device{}()) + suffix);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Returns the whole file, or an empty string while the file does not exist yet, which the polling
// checks below rely on.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstanceLock, TheSecondTakerIsToldWhoHoldsItUntilItIsReleased) {
  TempDir dir;
  {
    // Both locks live in this process, so the second taker sees its own pid as the holder's and
    // the role the first taker passed.
    InstanceLock first(dir.path.string(), "serve");
    ASSERT_EQ(first.outcome(), InstanceLock::Outcome::acquired) << first.error();
    InstanceLock second(dir.path.string(), "window");
    EXPECT_EQ(second.outcome(), InstanceLock::Outcome::heldByAnother);
    EXPECT_EQ(second.holderPid(), ::getpid());
    EXPECT_EQ(second.holderRole(), "serve");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "zentrova.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  InstanceLock again(dir.path.string(), "window");
  EXPECT_EQ(again.outcome(), InstanceLock::Outcome::acquired);
}

// The running window answers a second start's request; anything else it ignores. A
// data directory whose path is too long for a socket address works the same.
TEST(SecondStart, TheRunningWindowAnswersAShowRequest) {
  // The second pass appends 121 characters, pushing the socket path past the 108 bytes of sun_path
  // on Linux.
  for (const std::string& suffix : {std::string(), "-" + std::string(120, 'x')}) {
    TempDir dir(suffix);
    SCOPED_TRACE(dir.path.string());
    int listenFd = listenForSecondStarts(dir.path.string());
    ASSERT_GE(listenFd, 0);
    // askRunningWindowToShow blocks until it is answered or 10s pass, so it runs on another thread
    // while this one polls and answers.
    auto asked = std::async(std::launch::async, [&] { return askRunningWindowToShow(dir.path.string(), 10s); });
    pollfd p{listenFd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_TRUE(answerSecondStart(listenFd));
    EXPECT_TRUE(asked.get());

    // A stranger's words are not a request.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::string path = (dir.path / "zentrova.sock").string();
    // A stranger can connect directly only when the path fits sun_path, so on the long pass this
    // part is skipped.
    if (path.size() < sizeof(sockaddr_un::sun_path)) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path.c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::write(fd, "quit\n", 5), 5);
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      EXPECT_FALSE(answerSecondStart(listenFd));
    }
    ::close(fd);
    // stopListening must remove the socket file, so that a later ask finds no one.
    stopListening(listenFd, dir.path.string());
    EXPECT_FALSE(fs::exists(dir.path / "zentrova.sock"));
    // No window: the request is not answered.
    EXPECT_FALSE(askRunningWindowToShow(dir.path.string(), 300ms));
  }
}

// ---- The real program ----

fs::path programPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "zentrova"; }

struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  // Waits for the end; the exit code, or -1 when it did not end within `limit`.
  int wait(std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps each check from blocking, so the loop can give up at the deadline.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Clearing pid marks the child reaped, so stop() and the destructor leave it alone.
        pid = -1;
        // A death by signal maps to 128 plus its number: SIGTERM (15) gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Sends SIGTERM first, and only after 20s without an exit sends SIGKILL and waits once more.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (wait(20s) == -1) {
      ::kill(pid, SIGKILL);
      wait(20s);
    }
  }
  ~Child() { stop(); }
};

// Spawns the program with stdin from /dev/null and stdout and stderr truncated into
// logDir/name.out and name.err with mode 0600; if the spawn fails, pid stays -1 and stop() does
// nothing.
std::unique_ptr<Child> start(const fs::path& logDir, const std::string& name, std::vector<std::string> args) {
  auto child = std::make_unique<Child>();
  child->out = logDir / (name + ".out");
  child->err = logDir / (name + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, child->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string bin = programPath().string();
  args.insert(args.begin(), bin);
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive until posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&child->pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) child->pid = -1;
  return child;
}

// Polls done every 50ms until limit passes, then checks once more, so a condition met right at the
// deadline still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class RealProgram : public ::testing::Test {
 protected:
  // Logs get their own folder so captured output never lands in the data directory under test.
  void SetUp() override { ASSERT_TRUE(fs::exists(programPath())) << "build the program first: " << programPath(); }
  TempDir data;
  TempDir logs;
};

// A second `serve` on a directory in use refuses with a clear message and a non-zero
// code; so does a window start, at once, since no window can answer for `serve`.
TEST_F(RealProgram, ASecondStartOnADirectoryServedIsRefused) {
  auto first = start(logs.path, "first", {"serve", "--port", "0", "--data-dir", data.path.string()});
  ASSERT_TRUE(waitFor([&] { return readAll(first->out).find("Zentrova serving at") != std::string::npos; }))
      << readAll(first->err);
  // The refusal names the directory and the first process's pid, the holder the lock reports.
  std::string expected = "The data directory " + data.path.string() + " is in use by another Zentrova (process " +
                         std::to_string(first->pid) + ")";
  auto second = start(logs.path, "second", {"serve", "--port", "0", "--data-dir", data.path.string()});
  EXPECT_EQ(second->wait(), 1);
  EXPECT_NE(readAll(second->err).find(expected), std::string::npos) << readAll(second->err);
  if (displayAvailable()) {
    auto window = start(logs.path, "window", {"--data-dir", data.path.string()});
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(window->wait(), 1);
    // The refusal must come at once rather than after waiting for an answer on the socket.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "waited for a window that cannot answer";
    EXPECT_NE(readAll(window->err).find(expected), std::string::npos) << readAll(window->err);
  }
  first->stop();
  // Once it has ended the directory is free again.
  auto third = start(logs.path, "third", {"serve", "--port", "0", "--data-dir", data.path.string()});
  EXPECT_TRUE(waitFor([&] { return readAll(third->out).find("Zentrova serving at") != std::string::npos; }))
      << readAll(third->err);
}

// A second window start hands its request to the running window and ends with 0.
TEST_F(RealProgram, ASecondWindowStartBringsTheRunningWindowForward) {
  if (!displayAvailable()) GTEST_SKIP() << "no display; run under xvfb-run -a";
  auto first = start(logs.path, "first", {"--data-dir", data.path.string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(data.path / "zentrova.sock"); })) << readAll(first->err);
  auto second = start(logs.path, "second", {"--data-dir", data.path.string()});
  EXPECT_EQ(second->wait(), 0) << readAll(second->err);
  EXPECT_NE(readAll(second->out).find("already running"), std::string::npos);
  // The running window records the hand-over in the log under its data directory.
  EXPECT_TRUE(waitFor([&] {
    return readAll(data.path / "logs" / "zentrova.log").find("window shown at the request of a second start") !=
           std::string::npos;
  }));
  auto serve = start(logs.path, "serve", {"serve", "--port", "0", "--data-dir", data.path.string()});
  EXPECT_EQ(serve->wait(), 1);
  EXPECT_NE(readAll(serve->err).find("is in use by another Zentrova"), std::string::npos) << readAll(serve->err);
}

}  // namespace
}  // namespace zv::host
