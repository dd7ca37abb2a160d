#pragma once
// Conversations with a send or run in progress. The engine sets and clears marks;
// every window mirrors the set through the `chat.busyChanged` notification.
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zv {

class BusyMarks {
 public:
  void set(const std::string& chatId, bool busy) {
    bool changed = busy ? ids_.insert(chatId).second : ids_.erase(chatId) > 0;
    if (!changed) return;
    for (auto& fn : listeners_) fn(ids_);
  }
  bool isBusy(const std::string& chatId) const { return ids_.contains(chatId); }
  const std::set<std::string>& ids() const { return ids_; }
  void onChange(std::function<void(const std::set<std::string>&)> fn) { listeners_.push_back(std::move(fn)); }

 private:
  std::set<std::string> ids_;
  std::vector<std::function<void(const std::set<std::string>&)>> listeners_;
};

}  // namespace zv
