#pragma once
// The MCP reference server from npm (tests/mcp), started for one test: over streamable
// HTTP on a loopback port chosen by the system, with a scrubbed environment. The
// process is killed (by its pid) when the object goes.
#include <string>
#include <vector>

namespace zv::test {

// <source root>/tests/mcp
std::string mcpTestPeersDir();
// The entry script of the reference server (throws when it is not installed).
std::string mcpReferenceServerScript();
// The command and arguments that start it over stdio.
std::string nodeExecutable();
std::vector<std::string> mcpReferenceStdioArgs();

class McpReferenceServer {
 public:
  McpReferenceServer();  // throws std::runtime_error when it does not start
  ~McpReferenceServer();
  McpReferenceServer(const McpReferenceServer&) = delete;
  McpReferenceServer& operator=(const McpReferenceServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>/mcp"

 private:
  int pid_ = -1;
  int port_ = 0;
  int stderrFd_ = -1;
};

}  // namespace zv::test
