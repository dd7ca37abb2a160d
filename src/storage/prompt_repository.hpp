#pragma once
// The prompt library's table `zv_prompts`: reusable instructions with an optional
// title. Each store call is raced against a timer (withTimeout) and fails with a
// fixed message when the store does not answer in time; a late write still lands.
//
// App thread only; every callback runs later on the app thread, exactly once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/object_store.hpp"
#include "storage/result.hpp"
#include "storage/with_timeout.hpp"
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
  explicit PromptRepository(ObjectStore& store, Executor executor = {}, std::function<std::int64_t()> now = {});

  // Newest `updatedAt` first. 10000 ms, "获取提示词列表超时".
  void getAllPrompts(Callback<std::vector<PromptRecord>> done);
  // A new record with a new id; createdAt = updatedAt = now. 10000 ms, "创建提示词超时".
  void createPrompt(std::string title, std::string content, Callback<PromptRecord> done);
  // Overlays the changes and stamps updatedAt; nothing when the prompt is missing.
  // 8000 ms for the read ("查询提示词超时"), 10000 ms for the write ("更新提示词超时").
  void updatePrompt(const std::string& id, PromptChanges changes, Callback<std::optional<PromptRecord>> done);
  // 8000 ms, "删除提示词超时".
  void deletePrompt(const std::string& id, Callback<Done> done);

  void setExecutor(Executor executor);

 private:
  // A stamp later than every earlier one, so the prompt changed last always sorts first
  // even when two changes fall in one millisecond.
  std::int64_t stamp();
  template <class T>
  void call(std::function<T()> job, int timeoutMs, std::string message, Callback<T> done);

  ObjectStore& store_;
  Executor executor_;
  std::function<std::int64_t()> now_;
  std::int64_t lastStamp_ = 0;
};

}  // namespace zv::storage
