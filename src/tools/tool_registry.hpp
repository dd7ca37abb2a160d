#pragma once
// The registry of built-in tools (`ToolDatabase`): one record per tool in `zv_tools`
// with a display name, a description and a global on/off flag. Every operation first
// seeds the defaults and migrates ids of earlier versions, so it is safe to call at
// any time and idempotent. App thread only; storage failures throw StoreError.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zv::storage {
class ObjectStore;
}

namespace zv::tools {

struct ToolRecord {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::int64_t updatedAt = 0;

  Json toJson() const;
  static ToolRecord fromJson(const Json& value);
};

// The eight default records (disabled), in seeding order.
std::vector<ToolRecord> defaultToolRecords(std::int64_t now);
const std::vector<std::string>& knowledgeBaseToolIds();
const std::vector<std::string>& chatHistoryToolIds();

class ToolDatabase {
 public:
  explicit ToolDatabase(storage::ObjectStore& store, std::function<std::int64_t()> now = {});

  void ensureDefaults();
  std::vector<ToolRecord> getAllTools();
  std::optional<ToolRecord> getToolById(const std::string& id);
  std::vector<ToolRecord> getEnabledTools();
  std::vector<std::string> getEnabledToolIds();
  void disableAllTools();
  void enableTool(const std::string& id) { setToolEnabled(id, true); }
  // Throws std::runtime_error "[ToolDatabase] Tool not found: <id>" for an unknown id.
  void setToolEnabled(const std::string& id, bool enabled);
  // One after another; an unknown id stops there, the earlier ones stay switched.
  void setToolsEnabled(const std::vector<std::string>& ids, bool enabled);

  // Called once after each operation that changed the table (seeding, migrations,
  // switching), also when it failed part-way. Must not throw.
  void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  class ChangeScope;
  void migrateLegacyKnowledgeBase();
  void migrateDottedIds();

  storage::ObjectStore& store_;
  std::function<std::int64_t()> now_;
  std::function<void()> onChange_;
  int depth_ = 0;       // nesting of public operations
  bool changed_ = false;  // a write happened inside the outermost one
};

}  // namespace zv::tools
