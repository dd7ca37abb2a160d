/*
 * Keeps the recommended server list in a function-local static built on the first call, so every
 * caller gets a reference to the same single entry.
 */
#include "tools/mcp_presets.hpp"

namespace zv::tools {

const std::vector<McpPreset>& recommendedMcpServers() {
  static const std::vector<McpPreset> presets = {
      {"tavily", "Tavily Search", "强大的 AI 搜索引擎，为 AI 助手提供实时网络搜索能力",
       "https://mcp.tavily.com/mcp/?tavilyApiKey=", true, "tvly-xxxxxxxxxxxxxxxx", "https://tavily.com"},
  };
  return presets;
}

}  // namespace zv::tools
