#pragma once
// What a model can do, by its id: whether it takes images and whether it reasons before it
// answers. The composer's image hint and the OpenAI request shape both read it from here.
#include <string_view>

#include "util/json.hpp"

namespace zv::providers {

enum class ImageSupport { Supported, Unsupported, Unknown };

struct ModelCapabilities {
  ImageSupport images = ImageSupport::Unknown;
  bool reasoning = false;
  // {"images": "supported" | "unsupported" | "unknown", "reasoning": bool}
  Json toJson() const;
};

// Ids are matched exactly (images) or by family prefix (reasoning), case as the service names them.
ModelCapabilities modelCapabilities(std::string_view modelId);

// OpenAI's reasoning families, which take developer messages and no sampling settings.
bool isOpenAIReasoningModel(std::string_view modelId);

}  // namespace zv::providers
