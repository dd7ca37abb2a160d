#pragma once
// One program per data directory. Two would each trust their own caches and lose or
// overwrite each other's writes, so the first takes an exclusive lock on the file
// "zentrova.lock" in the data directory and holds it for its life. A desktop window
// also listens on the socket "zentrova.sock" beside it: a second desktop start hands
// its request (show the window) to the running one and ends.
#include <chrono>
#include <string>

namespace zv::host {

class InstanceLock {
 public:
  enum class Outcome { acquired, heldByAnother, failed };

  // Tries once, without waiting. `role` ("window" or "serve") is written beside the
  // process id, so that a second start knows at once whether a window can answer it.
  InstanceLock(const std::string& dataDir, const std::string& role);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // heldByAnother: the holder's process id as it wrote it (0 when unknown).
  long holderPid() const { return holderPid_; }
  const std::string& holderRole() const { return holderRole_; }
  // failed: what went wrong, for the user.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::failed;
  long holderPid_ = 0;
  std::string holderRole_;
  std::string error_;
};

// What a second start is told when the data directory is taken.
std::string dataDirInUseMessage(const std::string& dataDir, long holderPid);

// The running window's side: a listening socket in `dataDir` (made by the lock holder
// only, so a stale file from a crash is replaced). Yields the descriptor, or -1.
int listenForSecondStarts(const std::string& dataDir);
// Answers one waiting connection on `listenFd` (non-blocking). True when it asked for
// the window to be shown.
bool answerSecondStart(int listenFd);
// Closes the socket and removes its file.
void stopListening(int listenFd, const std::string& dataDir);

// The second start's side: asks the running window to show itself. False when no
// window answered within `wait` (the holder is `zentrova serve`, or hangs).
bool askRunningWindowToShow(const std::string& dataDir, std::chrono::milliseconds wait);

}  // namespace zv::host
