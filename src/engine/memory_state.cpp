/*
 * Converts MemoryState to and from JSON and implements the store's setters. Each setter reads the
 * record, changes its fields and writes the whole record back.
 */
#include "engine/memory_state.hpp"

#include "storage/text.hpp"
#include "util/json_depth.hpp"

namespace zv::engine {

bool MemoryState::hasMemory() const { return !storage::isBlank(content); }

Json MemoryState::toJson() const {
  Json out = Json::object();
  out["content"] = content;
  // An absent time is written as JSON null, which fromJson reads back as absent because null is
  // not a number.
  out["lastUpdated"] = lastUpdated ? Json(*lastUpdated) : Json();
  out["isGenerating"] = isGenerating;
  out["memoryEnabled"] = memoryEnabled;
  return out;
}

MemoryState MemoryState::fromJson(const Json& v) {
  MemoryState s;
  if (!v.is_object()) return s;
  if (auto it = v.find("content"); it != v.end() && it->is_string()) s.content = it->get<std::string>();
  if (auto it = v.find("lastUpdated"); it != v.end() && it->is_number())
    s.lastUpdated = it->get<std::int64_t>();
  if (auto it = v.find("isGenerating"); it != v.end() && it->is_boolean()) s.isGenerating = it->get<bool>();
  if (auto it = v.find("memoryEnabled"); it != v.end() && it->is_boolean()) s.memoryEnabled = it->get<bool>();
  return s;
}

// Without a clock, storage::nowMs supplies lastUpdated.
MemoryStateStore::MemoryStateStore(storage::KvAccess& kv, std::function<std::int64_t()> now)
    : kv_(kv), now_(now ? std::move(now) : std::function<std::int64_t()>(storage::nowMs)) {}

MemoryState MemoryStateStore::load() {
  const std::string key(kMemoryStateKey);
  auto stored = kv_.get(key);
  if (!stored) {
    MemoryState defaults;
    // The defaults are saved so the key exists afterwards: empty content, memory on, not
    // generating.
    save(defaults);
    return defaults;
  }
  auto parsed = parseJson(*stored, kMaxStoredJsonDepth);
  // Text that does not parse within kMaxStoredJsonDepth reads as the defaults.
  return MemoryState::fromJson(parsed ? *parsed : Json());
}

void MemoryStateStore::save(const MemoryState& state) {
  kv_.set(std::string(kMemoryStateKey), dumpJson(state.toJson()));
}

void MemoryStateStore::setMemory(std::string text) {
  MemoryState s = load();
  s.content = std::move(text);
  s.lastUpdated = now_();
  save(s);
}

void MemoryStateStore::clearMemory() {
  MemoryState s = load();
  s.content.clear();
  s.lastUpdated.reset();
  save(s);
}

void MemoryStateStore::setGenerating(bool generating) {
  MemoryState s = load();
  // An unchanged value skips the write.
  if (s.isGenerating == generating) return;
  s.isGenerating = generating;
  save(s);
}

void MemoryStateStore::setMemoryEnabled(bool enabled) {
  MemoryState s = load();
  if (s.memoryEnabled == enabled) return;
  s.memoryEnabled = enabled;
  save(s);
}

std::optional<std::string> MemoryStateStore::memoryForPrompt() {
  MemoryState s = load();
  // Memory that is switched off, or content that is blank, gives nothing.
  if (!s.memoryEnabled || !s.hasMemory()) return std::nullopt;
  return s.content;
}

}  // namespace zv::engine
