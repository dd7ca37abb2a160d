#pragma once
// The contract every tool follows, the tool set of one run and the naming of tools as
// the model sees them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zv::tools {

// A result the tool has so far, shown while it goes on working (progress of a long call).
// The final answer still comes through ToolDone.
using ToolProgress = std::function<void(std::string text)>;

// What every call of one run receives. An empty chatId means "no current conversation".
struct ToolExecutionContext {
  std::string chatId;
  // Set by the run for each call; tools that report progress call it before `done`.
  ToolProgress preliminary{};
};

// The chat id a tool may rely on: empty when there is no context or no usable id.
inline std::string currentChatId(const ToolExecutionContext* context) {
  return context ? context->chatId : std::string();
}

// Answers a call with text, once. Tools turn their own failures into text.
using ToolDone = std::function<void(std::string text)>;
// Abandons a running call (Stop); after it the tool must not call `done`. May be empty.
using ToolCancel = std::function<void()>;

struct ToolDefinition {
  std::optional<std::string> title;  // built-in tools only
  std::string description;           // what the model reads
  Json inputSchema = Json{{"type", "object"}, {"properties", Json::object()}};
  // Text reported when the check of one property fails (property name -> text).
  std::map<std::string, std::string> validationTexts;
  // Drop properties the schema does not name before `execute` (MCP tools).
  bool dropUnknownProperties = false;
  // Receives the validated input. Runs on the app thread; may answer later.
  std::function<ToolCancel(const Json& input, const ToolExecutionContext& context, ToolDone done)> execute;
};

// A tool set in insertion order; its keys are the names the model sees.
class ToolSet {
 public:
  // Adds, or replaces in place when the key exists.
  void set(const std::string& key, ToolDefinition tool);
  const ToolDefinition* find(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> keys() const;
  const std::vector<std::pair<std::string, ToolDefinition>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, ToolDefinition>> entries_;
};

// "mcp_<server>_<tool name>" back to "mcp:<server>:<tool name>"; other keys unchanged.
std::string toStoredToolName(std::string_view key);
// "mcp:<server>:<tool>" as a tool-set key: every ":" becomes "_".
std::string mcpToolSetKey(std::string_view mcpToolKey);

// Ids of the built-in tools with an implementation, in their fixed order.
const std::vector<std::string>& builtInToolOrder();

// The built-in implementations available in this process. Tools register themselves
// at start-up (they need the stores); unknown keys are refused.
class BuiltInTools {
 public:
  bool add(const std::string& key, ToolDefinition tool);
  const ToolDefinition* find(std::string_view key) const;

 private:
  std::map<std::string, ToolDefinition, std::less<>> tools_;
};

// The tool set of one run: the enabled ids that have a built-in implementation, in the
// order given, then the MCP tools (which replace a built-in of the same key). Nothing
// when the result is empty.
std::optional<ToolSet> assembleToolSet(const std::vector<std::string>& enabledIds, const BuiltInTools& builtIns,
                                       const ToolSet* mcpTools);

}  // namespace zv::tools
