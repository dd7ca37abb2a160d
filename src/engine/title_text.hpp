#pragma once
// The fixed parts of a title request: the prompt, the transcript of the first messages,
// and the checks and cleaning of the model's answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zv::engine {

extern const std::string_view kTitleSystemPrompt;
inline constexpr double kTitleTemperature = 0.3;

// The first four user and assistant messages (tool messages skipped), labelled
// ("User", "Assistant") and separated by an empty line.
std::string titleTranscript(const std::vector<Json>& messages);

// The structured-output schema: one text field `title`.
Json titleSchema();

// Checks the structured result: a record with a text `title`, trimmed, 1 to 50 units.
// Returns the trimmed title, or the error text ("标题为空", "标题过长", or a shape error).
struct TitleCheck {
  std::optional<std::string> title;
  std::string error;
};
TitleCheck checkTitleObject(const Json& object);

// Drops a leading "标题:" / "标题：", then leading quotes, then trailing quotes and white
// space, then trims. Only straight quotes are removed.
std::string cleanTitle(std::string_view title);

// Provider options of a title request: switches thinking off for Qwen models.
Json titleProviderOptions(std::string_view providerKey, std::string_view modelId);

}  // namespace zv::engine
