/*
 * Collects tool definitions under string keys and converts MCP tool names. ToolSet keeps its
 * entries in insertion order in a vector that is searched linearly. BuiltInTools accepts only the
 * keys in builtInToolOrder. assembleToolSet combines the enabled built-ins with optional MCP tools
 * into one ToolSet.
 */
#include <algorithm>

#include "tools/tool_definition.hpp"

namespace zv::tools {

// A key already present keeps its position and only its definition is replaced; only a new key is
// appended, so keys stay unique.
void ToolSet::set(const std::string& key, ToolDefinition tool) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(tool);
      return;
    }
  }
  entries_.emplace_back(key, std::move(tool));
}

const ToolDefinition* ToolSet::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::vector<std::string> ToolSet::keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Example: "mcp_srv_read_file" is split at the first "_" after the prefix into server "srv" and
// tool "read_file", giving "mcp:srv:read_file". A key with no second "_" comes back unchanged.
std::string toStoredToolName(std::string_view key) {
  if (key.substr(0, 4) != "mcp_") return std::string(key);
  // Pieces split at "_": "mcp", the server id, then the tool name (which may hold "_").
  auto second = key.find('_', 4);
  if (second == std::string_view::npos) return std::string(key);
  return "mcp:" + std::string(key.substr(4, second - 4)) + ":" + std::string(key.substr(second + 1));
}

// Every ':' becomes '_', so "mcp:srv:x" gives "mcp_srv_x".
std::string mcpToolSetKey(std::string_view mcpToolKey) {
  std::string out(mcpToolKey);
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

const std::vector<std::string>& builtInToolOrder() {
  static const std::vector<std::string> order = {
      "fetchWeb",           "knowledgeBase_list",      "knowledgeBase_read",   "knowledgeBase_search",
      "chatHistory_search", "chatHistory_getMessages", "chatHistory_listChats"};
  return order;
}

bool BuiltInTools::add(const std::string& key, ToolDefinition tool) {
  const auto& order = builtInToolOrder();
  if (std::find(order.begin(), order.end(), key) == order.end()) return false;
  tools_[key] = std::move(tool);
  return true;
}

const ToolDefinition* BuiltInTools::find(std::string_view key) const {
  auto it = tools_.find(key);
  return it == tools_.end() ? nullptr : &it->second;
}

// Enabled ids that have no built-in definition are skipped. MCP entries are added afterwards and
// replace a built-in with the same key. An empty result gives nullopt.
std::optional<ToolSet> assembleToolSet(const std::vector<std::string>& enabledIds, const BuiltInTools& builtIns,
                                       const ToolSet* mcpTools) {
  ToolSet set;
  for (const auto& id : enabledIds)
    if (const auto* tool = builtIns.find(id)) set.set(id, *tool);
  if (mcpTools)
    for (const auto& [key, tool] : mcpTools->entries()) set.set(key, tool);
  if (set.empty()) return std::nullopt;
  return set;
}

}  // namespace zv::tools
