/*
 * Estimates the memory a JSON value holds, walking it with an explicit stack instead of recursion.
 */
#include "util/json_size.hpp"

#include <vector>

namespace zv {

std::size_t approxBytes(const Json& value) {
  std::size_t total = 0;
  std::vector<const Json*> pending{&value};  // no recursion: a deep value cannot overflow the stack
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    // Adds 16 bytes per value of any type, plus the sizes of texts, binary data and object keys.
    // For example, {"a":"xyz"} gives 16+1+16+3 = 36.
    total += 16;
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().size();
    } else if (v->is_binary()) {
      total += v->get_binary().size();
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += it.key().size();
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) pending.push_back(&item);
    }
  }
  return total;
}

}  // namespace zv
