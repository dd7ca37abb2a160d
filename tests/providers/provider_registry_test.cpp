/*
 * Checks the registry's pure helpers with table-driven cases: mapping a key to a kind, trimming,
 * normalising and defaulting base URLs, choosing extra headers, building custom keys and reading
 * the preset table. None of them touch storage, so each test only calls a function and compares
 * the result. The input is streamed into each failure message so the failing case is named.
 */
#include "providers/provider_registry.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace zv::providers;

// Only exact kind names match, in any letter case; a key that merely contains a kind name, an
// unknown key and the empty key all fall back to OpenAICompatible.
TEST(ProviderRegistry, KindComesFromTheKeyAlone) {
  struct Case { const char* key; ProviderKind kind; };
  const Case cases[] = {
      {"openai", ProviderKind::OpenAI},       {"OpenAI", ProviderKind::OpenAI},
      {"anthropic", ProviderKind::Anthropic}, {"google", ProviderKind::Gemini},
      {"GEMINI", ProviderKind::Gemini},       {"deepseek", ProviderKind::DeepSeek},
      {"ollama", ProviderKind::Ollama},       {"openrouter", ProviderKind::OpenAICompatible},
      {"custom_Ollama_x", ProviderKind::OpenAICompatible},
      {"", ProviderKind::OpenAICompatible},
  };
  for (const auto& c : cases) EXPECT_EQ(providerKindOf(c.key), c.kind) << c.key;
}

// Blank or missing input gives nullopt; otherwise whitespace and trailing slashes are removed. For
// keys of kind Gemini, and for custom keys whose name mentions Google, exactly one trailing openai
// segment is cut in any case, while the same path under another key, or with the segment not last,
// is kept.
TEST(ProviderRegistry, NormalizeBaseUrl) {
  struct Case { const char* key; std::optional<std::string> in; std::optional<std::string> out; };
  const Case cases[] = {
      {"openai", std::nullopt, std::nullopt},
      {"openai", "   ", std::nullopt},
      {"openai", "", std::nullopt},
      {"x", " https://h/v1/// ", "https://h/v1"},
      {"gemini", "https://g/v1beta/openai", "https://g/v1beta"},
      {"google", "https://g/v1beta/OpenAI/", "https://g/v1beta"},
      {"openai", "https://g/v1beta/openai", "https://g/v1beta/openai"},
      {"gemini", "https://g/openai/v1", "https://g/openai/v1"},
      {"custom_Google_AI_123", "https://g/v1beta/openai", "https://g/v1beta"},
      {"gemini", "https://g/v1beta/openai/openai", "https://g/v1beta/openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBaseUrl(c.key, c.in), c.out) << c.key << " " << c.in.value_or("<none>");
}

// A blank base takes the local default; a trailing v1 or slash is dropped and one api segment is
// ensured, so a base ending in api/v1 gives the same result as one ending in api.
TEST(ProviderRegistry, ToOllamaApiBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "http://127.0.0.1:11434/api"},
      {"  ", "http://127.0.0.1:11434/api"},
      {"http://h:11434", "http://h:11434/api"},
      {"http://h:11434/v1/", "http://h:11434/api"},
      {"http://h:11434/api/v1", "http://h:11434/api"},
      {"http://h:11434/api", "http://h:11434/api"},
      {"http://h:11434/api/", "http://h:11434/api"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(toOllamaApiBase(in), out) << in;
}

// Blank or missing input falls through to a per-key default, and unknown custom keys get
// kFallbackBaseUrl; given input is normalised instead. The last line shows the preset default
// composes with toOllamaApiBase.
TEST(ProviderRegistry, ResolveBaseUrlFallsThroughBlankInput) {
  EXPECT_EQ(resolveBaseUrl("openrouter", "  "), "https://openrouter.ai/api/v1");
  EXPECT_EQ(resolveBaseUrl("groq", std::nullopt), "https://api.groq.com/openai/v1");
  EXPECT_EQ(resolveBaseUrl("custom_x_1", std::nullopt), std::string(kFallbackBaseUrl));
  EXPECT_EQ(resolveBaseUrl("ollama", std::nullopt), "http://127.0.0.1:11434");
  EXPECT_EQ(resolveBaseUrl("perplexity", std::nullopt), "https://api.perplexity.ai");
  EXPECT_EQ(resolveBaseUrl("DeepSeek", "https://proxy/v1/"), "https://proxy/v1");
  EXPECT_EQ(toOllamaApiBase(resolveBaseUrl("ollama", std::nullopt)), "http://127.0.0.1:11434/api");
}

TEST(ProviderRegistry, DefaultHeadersOnlyForOpenRouter) {
  auto h = getDefaultHeaders("OpenRouter");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h), (HeaderMap{{"HTTP-Referer", "app://zentrova"}, {"X-Title", "Zentrova"}}));
  EXPECT_FALSE(getDefaultHeaders("openai"));
  EXPECT_FALSE(getDefaultHeaders("custom_a_b"));
}

// baseUrl is trimmed and wins when non-blank, otherwise defaultBaseUrl is used; two blank fields
// or a null record give nullopt.
TEST(ProviderRegistry, EffectiveBaseUrl) {
  EXPECT_EQ(getEffectiveBaseUrl(nullptr), std::nullopt);
  ProviderRecord r;
  r.baseUrl = "";
  r.defaultBaseUrl = "https://d/v1/";
  EXPECT_EQ(getEffectiveBaseUrl(&r), "https://d/v1/");  // no normalisation here
  r.baseUrl = "  https://b  ";
  EXPECT_EQ(getEffectiveBaseUrl(&r), "https://b");
  r.baseUrl = " ";
  r.defaultBaseUrl = " ";
  EXPECT_EQ(getEffectiveBaseUrl(&r), std::nullopt);
}

// Runs of whitespace in the name become one underscore and a random version-4 UUID is appended, so
// two calls with the same name differ.
TEST(ProviderRegistry, CustomKeysAreUniqueAndShaped) {
  std::string a = buildCustomProviderKey("My  API\tx");
  std::string b = buildCustomProviderKey("My  API\tx");
  EXPECT_NE(a, b);
  std::regex shape("custom_My_API_x_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
}

// findPreset() returns a pointer into the table presetProviders() returns, which is why the
// address comparison holds; a key without a preset gives nullptr.
TEST(ProviderRegistry, PresetTable) {
  ASSERT_EQ(presetProviders().size(), 1u);
  const auto& p = presetProviders()[0];
  EXPECT_EQ(p.key, "ollama");
  EXPECT_EQ(p.origin, "preset");
  EXPECT_EQ(p.apiKey, "ollama");
  EXPECT_FALSE(p.showApiKey);
  EXPECT_EQ(p.baseUrl, "http://127.0.0.1:11434");
  EXPECT_EQ(findPreset("ollama"), &p);
  EXPECT_EQ(findPreset("openai"), nullptr);
}
