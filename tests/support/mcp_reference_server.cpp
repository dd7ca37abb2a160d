/*
 * Starts the npm MCP reference server for a test and supplies the paths and commands around it.
 * The source root comes from ZV_SOURCE_DIR or from this file's compiled path, and node is looked
 * up on PATH. The constructor forks a child that runs node with a preload script and a
 * two-variable environment, sends the child's stderr into a pipe, and reads that pipe until a
 * "ZV_LISTENING <port>" line arrives or thirty seconds pass. The destructor kills and reaps the
 * child by pid and closes the pipe.
 */
#include "support/mcp_reference_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace zv::test {

std::string mcpTestPeersDir() {
  const char* env = std::getenv("ZV_SOURCE_DIR");
  std::string root;
  if (env && *env) {
    root = env;
  } else {
    std::string self = __FILE__;
    // Three cuts at the last '/' remove the file name and the support and tests folders, so
    // /src/tests/support/x.cpp becomes /src.
    for (int i = 0; i < 3; ++i) self = self.substr(0, self.find_last_of('/'));
    root = self;
  }
  return root + "/tests/mcp";
}

std::string mcpReferenceServerScript() {
  std::string path = mcpTestPeersDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("the MCP reference server is not installed (run scripts/install-deps.sh): " + path);
  return path;
}

std::string nodeExecutable() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Splits PATH at ':' and returns the first directory holding an executable node; with no hit the
  // bare name is returned for execve to try.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "node";
}

std::vector<std::string> mcpReferenceStdioArgs() { return {mcpReferenceServerScript(), "stdio"}; }

McpReferenceServer::McpReferenceServer() {
  const std::string script = mcpReferenceServerScript();
  const std::string node = nodeExecutable();
  const std::string preload = mcpTestPeersDir() + "/loopback.cjs";
  int errPipe[2];
  // O_CLOEXEC applies only to the pipe's own descriptors; the copy that dup2 makes onto fd 2 lacks
  // the flag, so the child's stderr survives execve.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    // Its get-env tool answers with its whole environment: give it nothing of ours.
    std::string pathVar = "PATH=/usr/local/bin:/usr/bin:/bin";
    std::string portVar = "PORT=0";
    char* envp[] = {pathVar.data(), portVar.data(), nullptr};
    std::string a0 = node, a1 = "--require", a2 = preload, a3 = script, a4 = "streamableHttp";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    ::execve(node.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  pid_ = pid;
  stderrFd_ = errPipe[0];
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{stderrFd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(stderrFd_, buf, sizeof buf);
    // Once the parent has closed its write end, read returns 0 when the child exits, which ends
    // the wait early.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    auto at = seen.find("ZV_LISTENING ");
    // The newline is awaited so the port digits are complete; 13 is the length of "ZV_LISTENING ".
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) port_ = std::atoi(seen.c_str() + at + 13);
  }
  // On failure the child is killed and reaped before throwing, and the error carries all the
  // stderr read so far.
  if (port_ == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the MCP reference server did not start: " + seen);
  }
}

McpReferenceServer::~McpReferenceServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

std::string McpReferenceServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

}  // namespace zv::test
