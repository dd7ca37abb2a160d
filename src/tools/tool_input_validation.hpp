#pragma once
// Checks a model's tool arguments against the tool's JSON Schema before the tool runs.
// Model output is untrusted: a refused input becomes a failed call with a readable text.
#include <string>
#include <string_view>

#include "tools/tool_definition.hpp"

namespace zv::tools {

struct InputCheck {
  bool ok = false;
  Json input;         // the input to execute with (unknown properties dropped when asked)
  std::string error;  // "Invalid input for tool <name>: <what failed>"
};

InputCheck validateToolInput(std::string_view toolName, const ToolDefinition& tool, const Json& input);

}  // namespace zv::tools
