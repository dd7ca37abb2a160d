/*
 * Holds what every protocol shares: reading per-provider options, the base address and the default
 * headers. It also holds the factory that maps a provider's kind to a protocol, for example
 * DeepSeek to chat completions with its flag set. The wire helpers read JSON leniently, returning
 * empty values for missing or mistyped fields, and finishStructured pulls a JSON object out of a
 * model's text answer.
 */
#include "providers/model_protocol.hpp"

namespace zv::providers {

// Options are keyed by provider key. With {"openai":{"store":false}} and provider "openai" the
// inner object is returned; a missing or non-object entry gives {}.
Json Protocol::optionsFor(const ModelRequest& request) const {
  if (!request.providerOptions.is_object()) return Json::object();
  auto it = request.providerOptions.find(config_.provider);
  if (it == request.providerOptions.end() || !it->is_object()) return Json::object();
  return *it;
}

std::string Protocol::baseUrl() const { return resolveBaseUrl(config_.provider, config_.baseURL); }

Headers Protocol::defaultHeaders() const {
  Headers h;
  if (auto d = getDefaultHeaders(config_.provider)) h = *d;
  return h;
}

std::unique_ptr<Protocol> makeProtocol(const ModelClientConfig& config) {
  switch (providerKindOf(config.provider)) {
    case ProviderKind::OpenAI: return makeResponsesProtocol(config);
    case ProviderKind::Anthropic: return makeAnthropicProtocol(config);
    case ProviderKind::Gemini: return makeGeminiProtocol(config);
    case ProviderKind::DeepSeek: return makeChatCompletionsProtocol(config, true);
    case ProviderKind::Ollama: return makeOllamaProtocol(config);
    case ProviderKind::OpenAICompatible: return makeChatCompletionsProtocol(config, false);
  }
  // Reached only for a kind value outside the listed cases.
  return makeChatCompletionsProtocol(config, false);
}

std::string chatEndpointFor(const ProviderRecord& provider) {
  ModelClientConfig config;
  config.provider = provider.key;
  // The placeholder model makes any model segment of the path show as "{model}".
  config.model = "{model}";
  config.baseURL = getEffectiveBaseUrl(&provider);
  return makeProtocol(config)->endpoint(true);
}

namespace wire {

std::string str(const Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<long> num(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<long>();
}

const Json* obj(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // A JSON null counts as absent, so callers can test the pointer alone.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string joinText(const ModelMessage& m) {
  std::string out;
  for (const auto& p : m.parts)
    if (p.type == ModelPart::Type::Text) out += p.text;
  return out;
}

// "data:image/jpeg;base64,AAA" gives {"image/jpeg","AAA"}. "data:;base64,AAA" takes the fallback
// media, and a plain string passes through whole with the fallback or "image/png".
std::pair<std::string, std::string> splitDataUrl(const std::string& url, const std::string& fallbackMedia) {
  if (url.rfind("data:", 0) == 0) {
    auto comma = url.find(',');
    if (comma != std::string::npos) {
      std::string meta = url.substr(5, comma - 5);
      auto semi = meta.find(';');
      std::string media = meta.substr(0, semi);
      return {media.empty() ? fallbackMedia : media, url.substr(comma + 1)};
    }
  }
  return {fallbackMedia.empty() ? "image/png" : fallbackMedia, url};
}

std::string toolOutputText(const Json& output) {
  if (output.is_string()) return output.get<std::string>();
  return dumpJson(output);
}

void finishStructured(GenerateResult& r, bool structured) {
  if (!structured) return;
  if (r.object) return;
  // Models sometimes wrap JSON in a fenced block; take the outermost object.
  std::string_view t = r.text;
  auto b = t.find('{');
  auto e = t.rfind('}');
  if (auto j = parseJson(t)) {
    r.object = *j;
  } else if (b != std::string_view::npos && e != std::string_view::npos && e > b) {
    if (auto j2 = parseJson(t.substr(b, e - b + 1))) r.object = *j2;
  }
  if (!r.object) throw ProtocolError("No object generated: could not parse the response.");
}

}  // namespace wire

}  // namespace zv::providers
