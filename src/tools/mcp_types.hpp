#pragma once
// The records of MCP servers and their tools as the core passes them around.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zv::tools {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// A server as the program sees it: secrets revealed, headers parsed.
struct McpServerConfig {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // absent when the stored text is empty
  std::string url;                         // streamable HTTP endpoint; empty for a command
  NamedValues headers;
  bool enabled = false;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  // A local server started as a child process instead of an address.
  std::optional<std::string> command;
  std::vector<std::string> args;
  NamedValues env;

  bool isCommand() const { return command.has_value() && !command->empty(); }
};

// The exact text the user confirms before a command starts: the command and its
// arguments (quoted where needed), then each environment entry as NAME=value.
std::string commandLineText(const McpServerConfig& server);

struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  Json inputSchema;  // as the server sent it (null when absent)

  Json toJson() const;
};

enum class McpServerStatus { Connecting, Connected, Disconnected, Error };
// "connecting", "connected", "disconnected", "error": the names the page reads.
std::string_view statusName(McpServerStatus status);

struct McpServerState {
  std::string serverId;
  McpServerStatus status = McpServerStatus::Disconnected;
  std::vector<McpToolDescriptor> tools;
  std::optional<std::int64_t> lastConnectedAt;
  std::optional<std::string> error;
  // Set while a command waits for the user's confirmation: the text to confirm.
  std::optional<std::string> consentRequired;

  Json toJson() const;
};

struct McpToolOption {
  std::string id;  // "mcp:" + server id + ":" + tool name
  std::string serverId;
  std::string serverName;
  std::string toolName;
  std::string description;

  Json toJson() const;
};

// "mcp:" + server id + ":" + tool name.
std::string mcpToolKey(const std::string& serverId, const std::string& toolName);
// Splits a key into server id and tool name (which may hold ":"); nullopt when it is
// not an MCP tool key.
std::optional<std::pair<std::string, std::string>> splitMcpToolKey(const std::string& key);

}  // namespace zv::tools
