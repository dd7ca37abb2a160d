#pragma once
// Fixed knowledge about providers: client family by key, default endpoints and
// headers, base-URL normalisation and the preset table. Pure functions only.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_record.hpp"

namespace zv::providers {

enum class ProviderKind { OpenAI, Anthropic, Gemini, DeepSeek, Ollama, OpenAICompatible };

std::string_view kindName(ProviderKind kind);
ProviderKind providerKindOf(std::string_view providerKey);

using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct EndpointDefaults {
  std::string baseUrl;
  HeaderMap headers;
};

// Public API endpoints of the well-known services (configuration values).
inline constexpr std::string_view kOllamaDefaultAddress = "http://127.0.0.1:11434";
inline constexpr std::string_view kOllamaDefaultApiBase = "http://127.0.0.1:11434/api";
inline constexpr std::string_view kFallbackBaseUrl = "https://api.openai.com/v1";

const std::map<std::string, EndpointDefaults>& providerEndpointDefaults();

std::optional<std::string> normalizeBaseUrl(std::string_view providerKey,
                                            const std::optional<std::string>& url);
std::string toOllamaApiBase(std::string_view url);
std::string resolveBaseUrl(std::string_view providerKey, const std::optional<std::string>& configured);
std::optional<HeaderMap> getDefaultHeaders(std::string_view providerKey);
std::optional<std::string> getEffectiveBaseUrl(const ProviderRecord* provider);
std::string buildCustomProviderKey(std::string_view displayName);

// The preset providers, in preset order (only "ollama").
const std::vector<ProviderRecord>& presetProviders();
const ProviderRecord* findPreset(std::string_view key);

// Lower-case version-4 UUID text.
std::string randomUuid();

std::string toLower(std::string_view text);
std::string trim(std::string_view text);

}  // namespace zv::providers
