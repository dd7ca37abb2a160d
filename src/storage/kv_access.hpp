#pragma once
// The slice of the key-value store that storage needs (chat defaults, the migration
// marker). The application adapts its own store to this; storage never depends on it.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace zv::storage {

class KvAccess {
 public:
  virtual ~KvAccess() = default;
  // May throw; callers decide whether a failure matters.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
};

// In-memory form for tests and tools.
class MemoryKv : public KvAccess {
 public:
  std::optional<std::string> get(const std::string& key) override {
    if (failReads) throw std::runtime_error("kv read failed");
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const std::string& value) override {
    if (failWrites) throw std::runtime_error("kv write failed");
    values[key] = value;
  }
  std::map<std::string, std::string> values;
  bool failReads = false;
  bool failWrites = false;
};

}  // namespace zv::storage
