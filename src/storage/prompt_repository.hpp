#pragma once
// The prompt library's table `zv_prompts`: reusable instructions with an optional
// title. Calls run at once and answer a Result (a store error is an Error).
//
// App thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/object_store.hpp"
#include "storage/result.hpp"
#include "util/json.hpp"

namespace zv::storage {

struct PromptRecord {
  std::string id;
  std::string title;
  std::string content;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  Json toJson() const;
  // Missing or mistyped fields take empty values.
  static PromptRecord fromJson(const Json& value);
};

struct PromptChanges {
  std::optional<std::string> title;
  std::optional<std::string> content;
};

class PromptRepository {
 public:
  explicit PromptRepository(ObjectStore& store, std::function<std::int64_t()> now = {});

  // Newest `updatedAt` first.
  Result<std::vector<PromptRecord>> getAllPrompts();
  // A new record with a new id; createdAt = updatedAt = now.
  Result<PromptRecord> createPrompt(std::string title, std::string content);
  // Overlays the changes and stamps updatedAt; nothing when the prompt is missing.
  Result<std::optional<PromptRecord>> updatePrompt(const std::string& id, const PromptChanges& changes);
  Result<Done> deletePrompt(const std::string& id);

 private:
  // A stamp later than every earlier one, so the prompt changed last always sorts first
  // even when two changes fall in one millisecond.
  std::int64_t stamp();

  ObjectStore& store_;
  std::function<std::int64_t()> now_;
  std::int64_t lastStamp_ = 0;
};

}  // namespace zv::storage
