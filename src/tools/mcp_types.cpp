/*
 * Implements the MCP record helpers: the shell-quoted command line shown for confirmation, the
 * JSON forms of descriptors, server states and tool options, the status names, and the
 * "mcp:server:tool" keys that tie a tool to its server.
 */
#include "tools/mcp_types.hpp"

namespace zv::tools {

namespace {

// Quotes an argument the way a POSIX shell would read it back, so the confirmed text
// shows exactly where each argument starts and ends.
std::string quoted(const std::string& arg) {
  // Arguments made only of the listed characters stay bare; anything else, including the empty
  // string (which becomes ''), is single-quoted, with each embedded quote written as '\'' so it's
  // becomes 'it'\''s'.
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:=@%+,") ==
                          std::string::npos)
    return arg;
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string commandLineText(const McpServerConfig& server) {
  std::string out;
  // Environment entries come first, each as one quoted NAME=value followed by a space, then the
  // command (shown as '' when absent) and its arguments.
  for (const auto& [name, value] : server.env) out += quoted(name + "=" + value) + " ";
  out += quoted(server.command.value_or(""));
  for (const auto& a : server.args) out += " " + quoted(a);
  return out;
}

Json McpToolDescriptor::toJson() const {
  Json j{{"name", name}};
  if (description) j["description"] = *description;
  if (!inputSchema.is_null()) j["inputSchema"] = inputSchema;
  return j;
}

std::string_view statusName(McpServerStatus status) {
  switch (status) {
    case McpServerStatus::Connecting: return "connecting";
    case McpServerStatus::Connected: return "connected";
    case McpServerStatus::Disconnected: return "disconnected";
    case McpServerStatus::Error: return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "error";
}

Json McpServerState::toJson() const {
  Json list = Json::array();
  for (const auto& t : tools) list.push_back(t.toJson());
  Json j{{"serverId", serverId}, {"status", statusName(status)}, {"tools", std::move(list)}};
  if (lastConnectedAt) j["lastConnectedAt"] = *lastConnectedAt;
  if (error) j["error"] = *error;
  if (consentRequired) j["consentRequired"] = *consentRequired;
  return j;
}

Json McpToolOption::toJson() const {
  return Json{{"id", id}, {"serverId", serverId}, {"serverName", serverName}, {"toolName", toolName},
              {"description", description}};
}

std::string mcpToolKey(const std::string& serverId, const std::string& toolName) {
  return "mcp:" + serverId + ":" + toolName;
}

std::optional<std::pair<std::string, std::string>> splitMcpToolKey(const std::string& key) {
  if (key.rfind("mcp:", 0) != 0) return std::nullopt;
  // The server id ends at the first colon after the prefix, so the tool name keeps any further
  // colons: "mcp:s1:a:b" splits into "s1" and "a:b".
  auto second = key.find(':', 4);
  if (second == std::string::npos) return std::nullopt;
  return std::make_pair(key.substr(4, second - 4), key.substr(second + 1));
}

}  // namespace zv::tools
