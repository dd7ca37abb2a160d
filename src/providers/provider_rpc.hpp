#pragma once
// Bridge methods of the provider subsystem (see docs/bridge.md, "Providers").
#include "util/rpc.hpp"

namespace zv::providers {

class ProviderService;
class ModelCatalogue;
class OllamaModelManager;
struct ProviderRecord;

// Shown in place of a stored API key; sending it back in an update keeps the key.
inline constexpr const char* kMaskedApiKey = "********";

// The snapshot as windows see it: the API key masked unless it is the "ollama"
// placeholder or empty, plus `hasApiKey`.
Json publicSnapshot(const ProviderRecord& record);

void registerProviderMethods(Rpc& rpc, ProviderService& service, ModelCatalogue& catalogue,
                             OllamaModelManager& ollama);

}  // namespace zv::providers
