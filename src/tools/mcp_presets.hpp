#pragma once
// The recommended MCP servers offered on the MCP settings screen.
#include <string>
#include <vector>

namespace zv::tools {

struct McpPreset {
  std::string id;
  std::string name;
  std::string description;
  std::string urlTemplate;  // the key, when one is needed, is appended to it
  bool requiresApiKey = false;
  std::string apiKeyPlaceholder;
  std::string learnMoreUrl;
};

const std::vector<McpPreset>& recommendedMcpServers();

}  // namespace zv::tools
