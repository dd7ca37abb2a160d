/*
 * Answers, for a model id, whether it accepts images and whether it reasons before answering.
 * Image support comes from an exact lookup in a fixed table, with any id not in it left Unknown;
 * reasoning comes from prefix matches on the id. toJson turns the answer into the form the rest of
 * the app reads.
 */
#include "providers/model_capabilities.hpp"

#include <array>
#include <utility>

namespace zv::providers {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Models whose image support is known; any other id is unknown (the composer still lets the
// user attach, with a hint).
constexpr std::array<std::pair<std::string_view, bool>, 25> kImageTable{{
    {"gpt-4o", true},
    {"gpt-4o-mini", true},
    {"gpt-4-turbo", true},
    {"gpt-4-turbo-2024-04-09", true},
    {"gpt-4-vision-preview", true},
    {"gpt-4", false},
    {"gpt-3.5-turbo", false},
    {"claude-3-5-sonnet-20241022", true},
    {"claude-3-5-sonnet-20240620", true},
    {"claude-3-5-haiku-20241022", true},
    {"claude-3-opus-20240229", true},
    {"claude-3-sonnet-20240229", true},
    {"claude-3-haiku-20240307", true},
    {"gemini-1.5-pro", true},
    {"gemini-1.5-flash", true},
    {"gemini-pro-vision", true},
    {"gemini-pro", false},
    {"deepseek-chat", false},
    {"deepseek-reasoner", false},
    {"deepseek-r1", false},
    {"llava-1.5-7b", true},
    {"llava-1.5-13b", true},
    {"qwen-vl-chat", true},
    {"qwen-vl-plus", true},
    {"qwen-vl-max", true},
}};

const char* imageSupportName(ImageSupport s) {
  switch (s) {
    case ImageSupport::Supported: return "supported";
    case ImageSupport::Unsupported: return "unsupported";
    case ImageSupport::Unknown: return "unknown";
  }
  // Reached only if an ImageSupport value outside the enumerators gets in, since the switch
  // returns for all three.
  return "unknown";
}

}  // namespace

Json ModelCapabilities::toJson() const { return Json{{"images", imageSupportName(images)}, {"reasoning", reasoning}}; }

bool isOpenAIReasoningModel(std::string_view modelId) {
  // Prefix matching reaches whole families: "o1-mini" and "o3-pro" count, as do "gpt-5" and
  // "gpt-5-mini", while "gpt-5-chat-latest" does not.
  for (auto p : {"o1", "o3", "o4-mini", "codex-mini", "computer-use-preview"})
    if (startsWith(modelId, p)) return true;
  return startsWith(modelId, "gpt-5") && !startsWith(modelId, "gpt-5-chat");
}

ModelCapabilities modelCapabilities(std::string_view modelId) {
  ModelCapabilities c;
  for (const auto& [id, images] : kImageTable)
    if (id == modelId) c.images = images ? ImageSupport::Supported : ImageSupport::Unsupported;
  c.reasoning = isOpenAIReasoningModel(modelId) || startsWith(modelId, "deepseek-reasoner") ||
                startsWith(modelId, "deepseek-r1");
  return c;
}

}  // namespace zv::providers
