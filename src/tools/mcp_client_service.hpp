#pragma once
// `McpClientService`: one live connection per enabled MCP server, each server's state
// and tool list (in memory only), and the chat's chosen MCP tools as a tool set.
//
// Enabled servers connect concurrently, so one slow server delays no other; connecting
// and initialising has a time limit, and so has every tool call. A command server only
// starts once the user has confirmed its exact command line. App thread only.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/mcp_transport.hpp"
#include "tools/tool_definition.hpp"

namespace zv {
class Loop;
}

namespace zv::tools {

class McpDatabase;

struct McpTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds toolCall{120000};
};

// The input schema the model sees for a server's JSON Schema: one property per entry
// of `properties`, typed by its `type` alone, with the `required` list; nothing else.
Json convertInputSchema(const Json& serverSchema);

class McpClientService {
 public:
  using TransportFactory = std::function<std::unique_ptr<McpTransport>(const McpServerConfig&)>;

  McpClientService(Loop& loop, McpDatabase& db, TransportFactory factory, std::function<McpTimeouts()> timeouts = {});
  ~McpClientService();
  McpClientService(const McpClientService&) = delete;
  McpClientService& operator=(const McpClientService&) = delete;

  // Connects every enabled server once per process; `done` when all have settled.
  void initialize(std::function<void()> done = {});
  bool initialized() const { return initialized_; }
  // true when connected (or already connected), false on failure.
  void connectServer(const McpServerConfig& server, std::function<void(bool)> done = {});
  void disconnectServer(const std::string& serverId);
  void reconnectServer(const std::string& serverId, std::function<void(bool)> done = {});
  // Disconnects and forgets the state (the server was deleted).
  void forgetServer(const std::string& serverId);
  void refreshConnections(std::function<void()> done = {});
  void shutdown();

  std::optional<McpServerState> getServerState(const std::string& serverId) const;
  std::vector<McpServerState> getAllServerStates() const;
  bool isServerConnected(const std::string& serverId) const;

  // Starts `initialize` (without waiting) and lists the tools of the enabled servers
  // connected now.
  std::vector<McpToolOption> listAvailableMcpTools();
  ToolSet buildToolSet(const std::vector<std::string>& keys);
  // Once initialised and no server named by the keys is still connecting.
  void whenReady(const std::vector<std::string>& keys, std::function<void()> done);

  // Called (once per loop turn at most) after states or tool lists changed.
  void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }
  // The server records changed (the list the windows show).
  void markChanged() { changed(); }

 private:
  struct Connection {
    std::shared_ptr<McpTransport> transport;
    std::vector<McpToolDescriptor> tools;
  };
  struct Attempt {
    std::uint64_t number = 0;
    std::shared_ptr<McpTransport> transport;
  };
  struct Waiter {
    std::set<std::string> servers;
    std::function<void()> done;
  };

  void setState(McpServerState state);
  void changed();
  void connectAll(const std::vector<McpServerConfig>& servers, std::function<void()> done);
  void finishAttempt(const std::string& serverId, std::uint64_t attempt, const std::string& name,
                     std::optional<std::string> error, std::vector<McpToolDescriptor> tools,
                     const std::function<void(bool)>& done);
  void checkWaiters();
  void retire(std::shared_ptr<McpTransport> transport);
  ToolDefinition toolFor(const std::string& serverId, const McpToolDescriptor& tool);

  Loop& loop_;
  McpDatabase& db_;
  TransportFactory factory_;
  std::function<McpTimeouts()> timeouts_;
  std::map<std::string, Connection> connections_;
  std::map<std::string, Attempt> attempts_;
  std::map<std::string, McpServerState> states_;
  std::uint64_t nextAttempt_ = 1;
  bool initialized_ = false;
  bool initializing_ = false;
  std::vector<std::function<void()>> initWaiters_;
  std::vector<Waiter> waiters_;
  std::function<void()> onChange_;
  bool changePosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The chat's chosen MCP tools as a tool set for one run (nothing when none is usable),
// once the servers they name have finished connecting.
void chatMcpTools(McpDatabase& db, McpClientService& service, const std::string& chatId,
                  std::function<void(std::optional<ToolSet>)> done);

}  // namespace zv::tools
