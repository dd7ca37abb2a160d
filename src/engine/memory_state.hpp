#pragma once
// The user-memory state: one JSON record under "zentrova:memory:state" of the
// persistent key-value store. The store keeps no copy: every read goes to the
// key-value store, so a change written by any window is seen at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/kv_access.hpp"
#include "util/json.hpp"

namespace zv::engine {

inline constexpr std::string_view kMemoryStateKey = "zentrova:memory:state";
inline constexpr std::string_view kMemoryPreamble = "以下是关于当前用户的记忆信息，请在回复时参考：";

struct MemoryState {
  std::string content;
  std::optional<std::int64_t> lastUpdated;
  bool isGenerating = false;
  bool memoryEnabled = true;

  bool hasMemory() const;
  Json toJson() const;
  // Missing or mistyped fields take their defaults.
  static MemoryState fromJson(const Json& value);
};

class MemoryStateStore {
 public:
  explicit MemoryStateStore(storage::KvAccess& kv, std::function<std::int64_t()> now = {});

  // Writes the defaults when the key is missing. A stored text that is not a JSON
  // record reads as the defaults but is left in place until the next change.
  MemoryState load();

  void setMemory(std::string text);
  void clearMemory();
  void setGenerating(bool generating);
  void setMemoryEnabled(bool enabled);

  // The memory text for the system text: the content when memory is on and present.
  std::optional<std::string> memoryForPrompt();

 private:
  void save(const MemoryState& state);
  storage::KvAccess& kv_;
  std::function<std::int64_t()> now_;
};

}  // namespace zv::engine
