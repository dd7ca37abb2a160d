#pragma once
// The persistent key-value store: text values by key, in the program's database file.
// Every window mirrors it; each change is pushed to all of them. App thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sql {
class Database;
}

namespace zv::app {

class KvStore {
 public:
  // (key, new value or nullopt when removed)
  using Listener = std::function<void(const std::string&, const std::optional<std::string>&)>;

  explicit KvStore(sql::Database& db);

  std::optional<std::string> get(std::string_view key) const;
  // Writes only when the value differs; nullopt removes. Returns whether anything changed.
  bool set(const std::string& key, const std::optional<std::string>& value);
  void clear();
  const std::map<std::string, std::string, std::less<>>& all() const { return cache_; }

  void onChange(Listener fn) { listeners_.push_back(std::move(fn)); }
  void onClear(std::function<void()> fn) { clearListeners_.push_back(std::move(fn)); }

 private:
  sql::Database& db_;
  // The whole store is small (settings, layout values, flags): keep it in memory.
  std::map<std::string, std::string, std::less<>> cache_;
  std::vector<Listener> listeners_;
  std::vector<std::function<void()>> clearListeners_;
};

}  // namespace zv::app
