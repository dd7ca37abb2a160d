#pragma once
// The stored provider record and the in-memory snapshot built from it.
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zv::providers {

struct ProviderRecord {
  std::string key;
  std::string origin;        // "preset" or "custom"
  std::string providerType;  // "openai" or "ollama"
  std::string displayName;
  std::string apiKey;        // usable value in memory; protected at rest by the service
  std::optional<std::string> baseUrl;
  std::optional<std::string> defaultBaseUrl;
  bool showApiKey = true;
  bool showBaseUrl = true;
  bool showDelete = true;
  bool isActive = true;
  // Snapshot only: the chosen models, joined in from their own table.
  std::vector<std::string> selectedModels;
};

// Record fields without `selectedModels` (the stored form) or with them (the snapshot).
Json toJson(const ProviderRecord& record, bool withModels);
// Tolerant decoding of stored or legacy data: missing fields keep their defaults,
// fields of the wrong type are ignored.
ProviderRecord providerFromJson(const Json& value);

}  // namespace zv::providers
