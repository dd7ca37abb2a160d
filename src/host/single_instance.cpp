/*
 * Keeps one process per data directory and lets a second start reach the first. InstanceLock takes
 * a non-blocking flock on a lock file and writes "pid role" into it; when the lock is held
 * elsewhere it reads that line back so the message can name the holder. The holder may open a Unix
 * socket in the same directory with listenForSecondStarts, answer each connection with
 * answerSecondStart and remove it with stopListening; askRunningWindowToShow is the other side,
 * sending "show\n" and waiting for "shown\n".
 */
#include "host/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "util/log.hpp"
#include "util/private_files.hpp"

namespace zv::host {

namespace {

const log::Logger logger("Instance");

constexpr const char* kLockFile = "zentrova.lock";
constexpr const char* kSocketFile = "zentrova.sock";
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";

// A socket address for `dir`/zentrova.sock. A path too long for sockaddr_un is reached
// through a descriptor of the directory (`dirFd`, opened here and closed by the caller).
bool socketAddress(const std::string& dir, sockaddr_un& addr, int& dirFd) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = (std::filesystem::path(dir) / kSocketFile).string();
  // The path must fit sun_path with its terminating NUL; a longer one is replaced by a
  // /proc/self/fd path through a directory descriptor, which must stay open until bind or connect
  // has used the address.
  if (path.size() >= sizeof addr.sun_path) {
    dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + kSocketFile;
    if (path.size() >= sizeof addr.sun_path) return false;
  }
  // Copies the terminating NUL as well.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

InstanceLock::InstanceLock(const std::string& dataDir, const std::string& role) {
  std::string path = (std::filesystem::path(dataDir) / kLockFile).string();
  // O_NOFOLLOW refuses a symbolic link in place of the lock file.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    int err = errno;
    // Permission and read-only errors get the message for an unwritable directory; others a
    // generic one.
    if (err == EACCES || err == EROFS || err == EPERM) {
      error_ = files::unwritableDirMessage(dataDir, std::strerror(err));
    } else {
      error_ = "Cannot lock the data directory " + dataDir + " (" + std::strerror(err) + ").";
    }
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      outcome_ = Outcome::heldByAnother;
      char buf[64] = {};
      // The holder's line is parsed: "1234 serve\n" gives pid 1234, and rest " serve\n" gives from
      // 1, to 6, so the role is "serve". An empty file (holder not written yet) leaves both unset.
      if (::pread(fd_, buf, sizeof buf - 1, 0) > 0) {
        char* end = nullptr;
        holderPid_ = std::strtol(buf, &end, 10);
        std::string rest(end);
        auto from = rest.find_first_not_of(' ');
        auto to = rest.find('\n');
        if (from != std::string::npos) holderRole_ = rest.substr(from, to == std::string::npos ? to : to - from);
      }
    } else {
      error_ = "Cannot lock the data directory " + dataDir + " (" + std::strerror(errno) + ").";
    }
    ::close(fd_);
    // Reset so the destructor closes nothing.
    fd_ = -1;
    return;
  }
  ::fchmod(fd_, 0600);
  // ftruncate comes first so that a shorter line does not leave the tail of an older one.
  std::string pid = std::to_string(::getpid()) + " " + role + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The pid only improves the message a second start shows; the lock holds anyway.
  }
  outcome_ = Outcome::acquired;
}

InstanceLock::~InstanceLock() {
  // Closing releases the lock; the file stays, so no second start can race on it.
  closeIfOpen(fd_);
}

std::string dataDirInUseMessage(const std::string& dataDir, long holderPid) {
  // A pid of 0 or less means unknown and is left out of the message.
  std::string who = holderPid > 0 ? "another Zentrova (process " + std::to_string(holderPid) + ")" : "another Zentrova";
  return "The data directory " + dataDir + " is in use by " + who +
         ". Close it first, or start with --data-dir naming another folder.";
}

int listenForSecondStarts(const std::string& dataDir) {
  sockaddr_un addr;
  int dirFd = -1;
  if (!socketAddress(dataDir, addr, dirFd)) {
    closeIfOpen(dirFd);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    ::unlink(addr.sun_path);  // left by a process that ended without removing it
    // The socket is made non-blocking, so answerSecondStart's accept fails rather than waits when
    // no one is connecting; backlog 4.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
        ::listen(fd, 4) != 0) {
      logger.warn("a second start cannot reach this window:", std::strerror(errno));
      ::close(fd);
      fd = -1;
    }
  }
  // Closed only after bind and chmod, which may have reached the socket path through this
  // descriptor.
  closeIfOpen(dirFd);
  return fd;
}

bool answerSecondStart(int listenFd) {
  // On the non-blocking listener this fails at once when no connection is waiting, giving false.
  int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  // Only this user can reach the socket (0600 in a 0700 directory); still check.
  ucred peer{};
  socklen_t len = sizeof peer;
  bool sameUser = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
  std::string request;
  pollfd p{conn, POLLIN, 0};
  char buf[16];
  // Each read waits up to 1 s; reading stops once at least 5 bytes are in, and the request must
  // then equal "show\n" exactly.
  while (sameUser && request.size() < kShowRequest.size() && ::poll(&p, 1, 1000) > 0) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  bool show = sameUser && request == kShowRequest;
  if (show && ::write(conn, kShownAnswer.data(), kShownAnswer.size()) < 0) {
    // The second start gives up on its own; the window is shown anyway.
  }
  ::close(conn);
  // True tells the caller to show its window.
  return show;
}

void stopListening(int listenFd, const std::string& dataDir) {
  if (listenFd < 0) return;
  ::close(listenFd);
  std::error_code ec;
  // A missing file or a failed removal is ignored.
  std::filesystem::remove(std::filesystem::path(dataDir) / kSocketFile, ec);
}

bool askRunningWindowToShow(const std::string& dataDir, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // do-while, so one attempt is made even when `wait` is zero.
  do {
    sockaddr_un addr;
    int dirFd = -1;
    bool addressed = socketAddress(dataDir, addr, dirFd);
    int fd = addressed ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    closeIfOpen(dirFd);
    if (connected) {
      std::string answer;
      if (::write(fd, kShowRequest.data(), kShowRequest.size()) == static_cast<ssize_t>(kShowRequest.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each poll waits for the time left, but at least 100 ms, so an attempt near the deadline
        // still gets an answer window.
        while (answer.size() < kShownAnswer.size() && ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 100))) > 0) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          answer.append(buf, static_cast<std::size_t>(n));
        }
      }
      ::close(fd);
      // A connection that answers anything but "shown\n" ends the wait with false; only a failed
      // connect is retried.
      return answer == kShownAnswer;
    }
    closeIfOpen(fd);
    // The holder may still be starting (its socket not there yet), or be `serve`.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace zv::host
