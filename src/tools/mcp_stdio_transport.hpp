#pragma once
// MCP over a child process's stdin and stdout (one JSON-RPC message per line). The
// child runs in a process group of its own, which is ended as a whole when the
// transport closes; its stderr goes to the log. It gets only a small set of the
// program's environment variables plus the server's own.
//
// Only the client service creates these, and only for a command line the user
// confirmed. App thread only; a reader thread moves the pipes' bytes.
#include <memory>
#include <string>

#include "tools/mcp_transport.hpp"

namespace zv {
class Loop;
}

namespace zv::tools {

class McpStdioTransport : public McpTransport {
 public:
  // Starts the process; throws std::runtime_error when it cannot be started.
  McpStdioTransport(Loop& loop, const McpServerConfig& server);
  ~McpStdioTransport() override;

  CallId request(const std::string& method, Json params, std::chrono::milliseconds timeout, Done done) override;
  void notify(const std::string& method, Json params, std::function<void()> sent) override;
  void cancel(CallId id) override;
  void close() override;

  int pid() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace zv::tools
