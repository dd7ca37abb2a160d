#pragma once
// One connection to an MCP server, whatever carries it (streamable HTTP or a child
// process's stdin/stdout), and the three exchanges the program uses over it.
//
// App thread only. Every `done` runs once, later, on the app thread, unless the call
// was cancelled or the transport destroyed first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/mcp_types.hpp"
#include "util/json.hpp"

namespace zv::tools {

struct McpReply {
  bool ok = false;
  Json result;        // the JSON-RPC `result` member when ok
  std::string error;  // the failure text otherwise
};

class McpTransport {
 public:
  using CallId = std::uint64_t;
  using Done = std::function<void(McpReply)>;

  virtual ~McpTransport() = default;

  // A JSON-RPC request; fails with a time-out text when no answer came within `timeout`.
  virtual CallId request(const std::string& method, Json params, std::chrono::milliseconds timeout, Done done) = 0;
  // A JSON-RPC notification; `sent` (may be empty) runs once it went out. Never fails.
  virtual void notify(const std::string& method, Json params, std::function<void()> sent) = 0;
  // Abandons a request: its `done` never runs.
  virtual void cancel(CallId id) = 0;
  // Ends the connection (forgets the session, ends a child process).
  virtual void close() = 0;

  // Set by the owner; runs once when the server went away by itself (a process ended).
  std::function<void(const std::string& reason)> onLost;
};

// "initialize" with this client's identity, then "notifications/initialized". `done`
// gets nullopt on success, else the failure text.
void mcpInitialize(McpTransport& transport, std::chrono::milliseconds timeout,
                   std::function<void(std::optional<std::string> error)> done);

struct McpToolList {
  bool ok = false;
  std::vector<McpToolDescriptor> tools;
  std::string error;
};
void mcpListTools(McpTransport& transport, std::chrono::milliseconds timeout, std::function<void(McpToolList)> done);

// "tools/call"; the answer's text (toolResultText) or the failure text.
McpTransport::CallId mcpCallTool(McpTransport& transport, const std::string& name, Json arguments,
                                 std::chrono::milliseconds timeout, McpTransport::Done done);

// The text of a "tools/call" result: its non-empty text items joined by line feeds, or
// the `content` list as compact JSON when it has none (empty when there is no content).
std::string toolResultText(const Json& result);

// The tools of a "tools/list" result.
std::vector<McpToolDescriptor> toolDescriptors(const Json& result);

// "MCP server did not answer within 15 s (initialize)".
std::string timeoutText(const std::string& method, std::chrono::milliseconds timeout);

}  // namespace zv::tools
