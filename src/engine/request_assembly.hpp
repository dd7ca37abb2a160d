#pragma once
// Turning a conversation into one model request: the run configuration with its
// precedence and defaults, the model history (images as data addresses, tool calls
// attached to the assistant messages that made them), the system text, the model
// selection check, and the two conversation settings the side panel promises: the
// history limit and the keyword memory.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/model_types.hpp"
#include "providers/provider_record.hpp"
#include "util/json.hpp"

namespace zv::engine {

inline constexpr const char* kDefaultProvider = "openai";
inline constexpr const char* kDefaultModel = "gpt-4o-mini";
inline constexpr double kDefaultTemperature = 0.7;
inline constexpr long kDefaultMaxTokens = 4000;
inline constexpr int kMaxSteps = 50;

// The caller's choice of provider (the composer passes the selected provider's values).
struct ProviderOverride {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> apiKey;
  std::optional<std::string> baseURL;
  static ProviderOverride fromJson(const Json& value);
};

using ProviderLookup = std::function<std::optional<providers::ProviderRecord>(const std::string& key)>;

struct RunConfig {
  providers::ModelClientConfig config;
  std::optional<std::string> systemPrompt;  // the chat's own, trimmed; absent when empty
};

// `chat` is the stored record, `settings` the settings record.
RunConfig resolveRunConfig(const Json& chat, const Json& settings, const ProviderLookup& lookup,
                           const ProviderOverride* override);

// Request options of a run: settings, and the reasoning option unless "default".
void applyRunOptions(const providers::ModelClientConfig& config, providers::ModelRequest& request);

// ---- History ----

// An image as the image store holds it.
struct StoredImage {
  std::string name;
  std::string mimeType;
  std::optional<std::string> filePath;  // read from disk when present
  std::optional<std::string> bytes;     // held inline
};
using ImageLookup = std::function<std::optional<StoredImage>(std::int64_t imageId)>;

// One stored non-tool message as a model message. Throws std::invalid_argument for a
// tool message.
providers::ModelMessage messageToModelInput(const Json& message, const ImageLookup& images);

// The stored history (timestamp order, without the run's own new assistant message).
std::vector<providers::ModelMessage> buildModelHistory(const std::vector<Json>& messages, const ImageLookup& images);

// The latest `count` messages (0: all), moved back so that tool results never arrive
// without the assistant message that called them.
std::vector<Json> limitHistory(const std::vector<Json>& messages, std::int64_t count);

// ---- System text ----

// Joins two pieces: both trimmed, separated by an empty line when both are present.
std::optional<std::string> joinSystemPieces(const std::optional<std::string>& a, const std::optional<std::string>& b);

std::string knowledgeBaseNotice(const std::string& path);

// Prompt, memory preamble with the memory, knowledge-folder notice, then the contents
// of the chat's keyword entries whose keyword occurs in `userText`.
std::optional<std::string> composeSystemText(const std::optional<std::string>& systemPrompt,
                                             const std::optional<std::string>& memory,
                                             const std::optional<std::string>& knowledgeBasePath,
                                             const Json& memoryTable, const std::string& userText);

// ---- Model selection check ----

struct ModelSelection {
  bool success = false;
  std::string model;
  std::string provider;
  std::string error;
  // Why it failed, for the interface to say in its own language: "noModel", "noProvider",
  // "providerInactive", "noApiKey", "noBaseUrl", "noModels" or "modelUnavailable".
  std::string reason;
  std::string providerName;  // the provider's display name, when it was found
};

// `chat` null for the new-chat page ("0").
ModelSelection checkModelSelection(const Json* chat, const Json& settings, const ProviderLookup& lookup);

// ---- Model messages as records (the stored `messages` form) ----

Json modelMessageToJson(const providers::ModelMessage& message);
std::optional<providers::ModelMessage> modelMessageFromJson(const Json& value);

}  // namespace zv::engine
