/*
 * Holds the fixed provider knowledge: key-to-family mapping, a static table of default endpoints
 * and extra headers, base-URL cleanup, key generation and the preset list. resolveBaseUrl chains
 * normalizeBaseUrl over the configured URL, then the table entry, then a fallback constant. Table
 * lookups lower-case the provider key first, so they ignore case. Function-local statics build the
 * table and the presets once, on first use.
 */
#include "providers/provider_registry.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zv::providers {

std::string toLower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  // Exactly the six ASCII whitespace characters count as space; every other byte, including
  // non-ASCII ones, is kept.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && toLower(s.substr(s.size() - suffix.size())) == toLower(suffix);
}

void stripTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::string_view kindName(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenAI: return "openai";
    case ProviderKind::Anthropic: return "anthropic";
    case ProviderKind::Gemini: return "gemini";
    case ProviderKind::DeepSeek: return "deepseek";
    case ProviderKind::Ollama: return "ollama";
    case ProviderKind::OpenAICompatible: return "openai-compatible";
  }
  // Reached only if kind holds a value outside the enumerators; it maps to the generic family.
  return "openai-compatible";
}

ProviderKind providerKindOf(std::string_view providerKey) {
  std::string key = toLower(providerKey);
  if (key == "openai") return ProviderKind::OpenAI;
  if (key == "anthropic") return ProviderKind::Anthropic;
  // Both keys map to one family, matching the two table entries that share a URL.
  if (key == "google" || key == "gemini") return ProviderKind::Gemini;
  if (key == "deepseek") return ProviderKind::DeepSeek;
  if (key == "ollama") return ProviderKind::Ollama;
  // Any unknown key, custom provider keys included, falls into the generic compatible family.
  return ProviderKind::OpenAICompatible;
}

const std::map<std::string, EndpointDefaults>& providerEndpointDefaults() {
  // Built on the first call and shared afterwards; only one entry carries extra headers.
  static const std::map<std::string, EndpointDefaults> table = {
      {"openai", {"https://api.openai.com/v1", {}}},
      {"anthropic", {"https://api.anthropic.com/v1", {}}},
      {"google", {"https://generativelanguage.googleapis.com/v1beta", {}}},
      {"gemini", {"https://generativelanguage.googleapis.com/v1beta", {}}},
      {"deepseek", {"https://api.deepseek.com/v1", {}}},
      {"ollama", {std::string(kOllamaDefaultAddress), {}}},
      {"openrouter",
       {"https://openrouter.ai/api/v1", {{"HTTP-Referer", "app://zentrova"}, {"X-Title", "Zentrova"}}}},
      {"perplexity", {"https://api.perplexity.ai", {}}},
      {"groq", {"https://api.groq.com/openai/v1", {}}},
      {"together", {"https://api.together.xyz/v1", {}}},
  };
  return table;
}

std::optional<std::string> normalizeBaseUrl(std::string_view providerKey, const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string s = trim(*url);
  if (s.empty()) return std::nullopt;
  stripTrailingSlashes(s);
  std::string key = toLower(providerKey);
  // This is a substring match, so a key that merely contains "google" or "gemini" also gets the
  // suffix removed.
  if (key.find("google") != std::string::npos || key.find("gemini") != std::string::npos) {
    if (endsWithNoCase(s, "/openai")) s.resize(s.size() - 7);
  }
  return s;
}

std::string toOllamaApiBase(std::string_view url) {
  std::string s = trim(url);
  if (s.empty()) return std::string(kOllamaDefaultApiBase);
  stripTrailingSlashes(s);
  if (endsWith(s, "/api")) return s;
  if (endsWith(s, "/api/v1")) return s.substr(0, s.size() - 3);
  if (endsWith(s, "/v1")) return s.substr(0, s.size() - 3) + "/api";
  return s + "/api";
}

std::string resolveBaseUrl(std::string_view providerKey, const std::optional<std::string>& configured) {
  // A configured URL wins when it is non-blank after trimming; whitespace-only input counts as
  // unset.
  if (auto n = normalizeBaseUrl(providerKey, configured)) return *n;
  const auto& table = providerEndpointDefaults();
  if (auto it = table.find(toLower(providerKey)); it != table.end()) {
    if (auto n = normalizeBaseUrl(providerKey, it->second.baseUrl)) return *n;
  }
  // Reached for keys that are absent from the table, such as custom ones with no configured URL.
  return std::string(kFallbackBaseUrl);
}

std::optional<HeaderMap> getDefaultHeaders(std::string_view providerKey) {
  const auto& table = providerEndpointDefaults();
  auto it = table.find(toLower(providerKey));
  // An empty header list is reported as nullopt, so callers get either real headers or nothing.
  if (it == table.end() || it->second.headers.empty()) return std::nullopt;
  return it->second.headers;
}

// Unlike resolveBaseUrl this only trims: it strips no slashes and has no table fallback. A null
// pointer, or two blank or absent URLs, give nullopt.
std::optional<std::string> getEffectiveBaseUrl(const ProviderRecord* provider) {
  if (!provider) return std::nullopt;
  if (provider->baseUrl) {
    std::string b = trim(*provider->baseUrl);
    if (!b.empty()) return b;
  }
  if (provider->defaultBaseUrl) {
    std::string d = trim(*provider->defaultBaseUrl);
    if (!d.empty()) return d;
  }
  return std::nullopt;
}

std::string randomUuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version nibble to 4 and the variant bits to binary 10, the layout RFC 4122 gives
  // random UUIDs.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator need exactly 37 bytes.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Each run of whitespace becomes one underscore, and the random suffix keeps keys apart for equal
// names: "My  Proxy" becomes "custom_My_Proxy_<uuid>". Leading or trailing whitespace also becomes
// an underscore, and all other characters are kept as typed.
std::string buildCustomProviderKey(std::string_view displayName) {
  std::string out = "custom_";
  bool inSpace = false;
  for (char c : displayName) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!inSpace) out += '_';
      inSpace = true;
    } else {
      out += c;
      inSpace = false;
    }
  }
  out += '_';
  out += randomUuid();
  return out;
}

const std::vector<ProviderRecord>& presetProviders() {
  // The lambda runs once; the vector, and the pointers findPreset returns into it, last for the
  // whole program.
  static const std::vector<ProviderRecord> presets = [] {
    ProviderRecord p;
    p.key = "ollama";
    p.origin = "preset";
    p.displayName = "Ollama";
    // "ollama" is the placeholder value that the rest of the code treats as no real key.
    p.apiKey = "ollama";
    p.defaultBaseUrl = std::string(kOllamaDefaultAddress);
    p.baseUrl = std::string(kOllamaDefaultAddress);
    p.showApiKey = false;
    p.showBaseUrl = true;
    p.showDelete = true;
    p.isActive = true;
    p.providerType = "ollama";
    return std::vector<ProviderRecord>{p};
  }();
  return presets;
}

// Linear search with an exact, case-sensitive match, unlike the lower-casing table lookups.
const ProviderRecord* findPreset(std::string_view key) {
  for (const auto& p : presetProviders())
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace zv::providers
