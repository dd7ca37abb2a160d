#pragma once
// The prompt library as the windows use it: list, create, edit, delete, with the
// texts trimmed and an empty prompt refused here, so every window follows one rule.
// After each change the whole list (newest change first) goes to the change listener,
// which pushes it to every window.
//
// Answers are result records: { success, data } or { success: false, error, errorKey? }.
// App thread only; every answer is given before the call returns.
#include <functional>
#include <string>
#include <vector>

#include "storage/prompt_repository.hpp"
#include "util/json.hpp"

namespace zv::storage {

class PromptStore {
 public:
  using Answer = std::function<void(Json)>;
  explicit PromptStore(PromptRepository& repository) : repository_(repository) {}

  void fetchPrompts(Answer done);
  void createPrompt(const std::string& title, const std::string& content, Answer done);
  // `changes` may hold `title` and `content`; a missing prompt fails with "Prompt not found".
  void updatePrompt(const std::string& id, PromptChanges changes, Answer done);
  void deletePrompt(const std::string& id, Answer done);

  // Called with the whole list after every change that landed. Must not throw.
  void setOnChange(std::function<void(const std::vector<PromptRecord>&)> fn) { onChange_ = std::move(fn); }

 private:
  void announce();
  PromptRepository& repository_;
  std::function<void(const std::vector<PromptRecord>&)> onChange_;
};

Json promptsJson(const std::vector<PromptRecord>& prompts);

}  // namespace zv::storage
