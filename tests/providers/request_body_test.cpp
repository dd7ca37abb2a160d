// Request mapping of every client family: the bodies, URLs and headers each setting
// produces, checked without any network.
#include <gtest/gtest.h>

#include "providers/model_capabilities.hpp"
#include "providers/model_protocol.hpp"
#include "providers/retry.hpp"

using namespace zv::providers;
using zv::Json;

namespace {

// Fills a client config with only provider, model, key and base URL, then asks the protocol chosen
// by makeProtocol to build the wire request. Nothing is sent, so each test reads the URL, headers
// and body directly. The key defaults to sk-key so auth headers compare to a known value, and the
// base defaults to none so the provider's built-in address is used.
WireRequest build(const std::string& provider, const std::string& model, const ModelRequest& req, bool stream = true,
                  std::optional<std::string> key = "sk-key", std::optional<std::string> base = std::nullopt) {
  ModelClientConfig c;
  c.provider = provider;
  c.model = model;
  c.apiKey = key;
  c.baseURL = base;
  return makeProtocol(c)->build(req, stream);
}

// Returns the first header whose name matches exactly, case included; the <absent> marker lets a
// test assert that a header was not sent with a plain string comparison.
std::string header(const WireRequest& w, const std::string& name) {
  for (const auto& [k, v] : w.headers)
    if (k == name) return v;
  return "<absent>";
}

// Smallest useful request: one user text "Hi", a temperature and an optional top-p, so tests can
// see which sampling settings each protocol keeps, clamps or drops.
ModelRequest withSettings(double temperature, std::optional<double> topP = std::nullopt) {
  ModelRequest r;
  r.messages.push_back({"user", {ModelPart::makeText("Hi")}});
  r.temperature = temperature;
  r.topP = topP;
  return r;
}

}  // namespace

TEST(RequestBody, EndpointsAndAuthentication) {
  ModelRequest r = withSettings(0.5);
  struct Case { std::string provider, model; bool stream; std::string url, authHeader, authValue; };
  // Each row gives a provider key and stream flag with the exact URL and the header that carries
  // the key. openai uses the responses endpoint, while custom_ and deepseek keys use chat
  // completions. gemini uses streamGenerateContent?alt=sse when streaming and generateContent
  // otherwise. A model id already starting with tunedModels/ gets no models/ prefix, and ollama
  // sends no Authorization header.
  const Case cases[] = {
      {"openai", "gpt-4o", true, "https://api.openai.com/v1/responses", "Authorization", "Bearer sk-key"},
      {"custom_x_1", "m", true, "https://api.openai.com/v1/chat/completions", "Authorization", "Bearer sk-key"},
      {"deepseek", "deepseek-chat", false, "https://api.deepseek.com/v1/chat/completions", "Authorization", "Bearer sk-key"},
      {"anthropic", "claude-sonnet-4-5", true, "https://api.anthropic.com/v1/messages", "x-api-key", "sk-key"},
      {"gemini", "gemini-2.5-flash", true,
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", "x-goog-api-key", "sk-key"},
      {"google", "tunedModels/abc", false,
       "https://generativelanguage.googleapis.com/v1beta/tunedModels/abc:generateContent", "x-goog-api-key", "sk-key"},
      {"ollama", "qwen3", true, "http://127.0.0.1:11434/api/chat", "Authorization", "<absent>"},
  };
  for (const auto& c : cases) {
    WireRequest w = build(c.provider, c.model, r, c.stream);
    EXPECT_EQ(w.url, c.url) << c.provider;
    EXPECT_EQ(header(w, c.authHeader), c.authValue) << c.provider;
  }
  // The fine-grained tool streaming beta header is sent only on streamed anthropic requests; the
  // non-streamed build after it has none.
  WireRequest a = build("anthropic", "claude-sonnet-4-5", r, true);
  EXPECT_EQ(header(a, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(a, "anthropic-beta"), "fine-grained-tool-streaming-2025-05-14");
  EXPECT_EQ(header(build("anthropic", "claude-sonnet-4-5", r, false), "anthropic-beta"), "<absent>");
  // A gemini base that still ends in the OpenAI-compatible path is turned back.
  EXPECT_EQ(build("gemini", "g", r, false, "k", "https://gl/v1beta/openai/").url, "https://gl/v1beta/models/g:generateContent");
  // Ollama: OpenAI-style base becomes /api; no key ever sent.
  WireRequest o = build("ollama", "qwen3", r, true, "ollama", "http://h:11434/v1/");
  EXPECT_EQ(o.url, "http://h:11434/api/chat");
  EXPECT_EQ(header(o, "Authorization"), "<absent>");
}

// Both the streamed and the plain request carry the referer and title headers and go to the
// OpenRouter chat completions endpoint.
TEST(RequestBody, OpenRouterDefaultHeadersOnEveryRequest) {
  for (bool stream : {true, false}) {
    WireRequest w = build("openrouter", "m", withSettings(1), stream);
    EXPECT_EQ(w.url, "https://openrouter.ai/api/v1/chat/completions");
    EXPECT_EQ(header(w, "HTTP-Referer"), "app://zentrova");
    EXPECT_EQ(header(w, "X-Title"), "Zentrova");
  }
}

// For a reasoning model, the reasoningEffort provider option becomes reasoning.effort, temperature
// and top_p are removed, and the system prompt is the first input item with role developer. gpt-4o
// keeps 0.7 and 0.9, gets no reasoning field and uses role system.
TEST(RequestBody, OpenAIReasoningModels) {
  ModelRequest r = withSettings(0.7, 0.9);
  r.system = "Be brief.";
  r.providerOptions = {{"openai", {{"reasoningEffort", "high"}}}};
  Json b = build("openai", "gpt-5-mini", r).body;
  EXPECT_EQ(b["reasoning"], (Json{{"effort", "high"}}));
  EXPECT_FALSE(b.contains("temperature"));
  EXPECT_FALSE(b.contains("top_p"));
  EXPECT_EQ(b["input"][0], (Json{{"role", "developer"}, {"content", "Be brief."}}));

  Json g = build("openai", "gpt-4o", r).body;
  EXPECT_EQ(g["temperature"], 0.7);
  EXPECT_EQ(g["top_p"], 0.9);
  EXPECT_FALSE(g.contains("reasoning"));
  EXPECT_EQ(g["input"][0]["role"], "system");

  // o1, o3 and o4 ids, codex-mini, computer-use-preview and gpt-5 count as reasoning models.
  // gpt-5-chat-latest, gpt-4.1 and o2 do not, so neither a bare o-plus-digit nor a gpt-5 prefix is
  // enough.
  struct Case { const char* model; bool reasoning; };
  const Case models[] = {{"o1-mini", true}, {"o3", true}, {"o4-mini-high", true}, {"codex-mini-latest", true},
                         {"computer-use-preview", true}, {"gpt-5", true}, {"gpt-5-chat-latest", false},
                         {"gpt-4.1", false}, {"o2", false}};
  for (const auto& c : models) EXPECT_EQ(build("openai", c.model, r).body.contains("reasoning"), c.reasoning) << c.model;

  // Effort "none" on gpt-5.1 keeps sampling settings.
  r.providerOptions = {{"openai", {{"reasoningEffort", "none"}}}};
  EXPECT_TRUE(build("openai", "gpt-5.1", r).body.contains("temperature"));
  // The same none effort on gpt-5 still strips temperature, so the exemption depends on the model
  // as well as the effort.
  EXPECT_FALSE(build("openai", "gpt-5", r).body.contains("temperature"));
}

// Options come only from the providerOptions entry whose key equals the provider key, custom_X_1
// here, so the other entry's field never appears. reasoningEffort is renamed reasoning_effort,
// enable_thinking is copied as given, and the settings map to snake_case fields. A custom provider
// gets no stream_options.
TEST(RequestBody, CompatibleProviderOptionsAndSettings) {
  ModelRequest r = withSettings(0.3, 0.8);
  r.maxTokens = 100;
  r.frequencyPenalty = 0.5;
  r.providerOptions = {{"custom_X_1", {{"reasoningEffort", "medium"}, {"enable_thinking", false}}},
                       {"other", {{"ignored", true}}}};
  Json b = build("custom_X_1", "m", r).body;
  EXPECT_EQ(b["reasoning_effort"], "medium");
  EXPECT_EQ(b["enable_thinking"], false);
  EXPECT_FALSE(b.contains("ignored"));
  EXPECT_EQ(b["temperature"], 0.3);
  EXPECT_EQ(b["top_p"], 0.8);
  EXPECT_EQ(b["max_tokens"], 100);
  EXPECT_EQ(b["frequency_penalty"], 0.5);
  EXPECT_EQ(b["stream"], true);
  EXPECT_FALSE(b.contains("stream_options"));

  ModelRequest d = r;
  d.providerOptions = {{"deepseek", {{"reasoningEffort", "high"}}}};
  // deepseek asks for usage in the stream and drops a reasoningEffort option instead of sending
  // reasoning_effort.
  Json ds = build("deepseek", "deepseek-chat", d).body;
  EXPECT_EQ(ds["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_FALSE(ds.contains("reasoning_effort"));
}

// A temperature of 1.5 is clamped to 1.0, and top_p is left out while a temperature is set; with
// the temperature reset, top_p 0.9 is sent. No thinking block is added by default.
TEST(RequestBody, AnthropicSettings) {
  Json b = build("anthropic", "claude-sonnet-4-5", withSettings(1.5, 0.9)).body;
  EXPECT_EQ(b["temperature"], 1.0);
  EXPECT_FALSE(b.contains("top_p"));
  EXPECT_FALSE(b.contains("thinking"));
  Json onlyTopP;
  {
    ModelRequest r = withSettings(0);
    r.temperature.reset();
    r.topP = 0.9;
    onlyTopP = build("anthropic", "claude-sonnet-4-5", r).body;
  }
  EXPECT_EQ(onlyTopP["top_p"], 0.9);

  // With maxTokens unset, each model gets a default: 64000 for sonnet 4, 4.5, opus 4.5 and 3.7
  // sonnet; 32000 for opus 4 and 4.1; 8192 for 3.5 haiku; and 4096 for 3 haiku and unknown ids. A
  // set value is capped per model, so 100000 on 3.5 haiku becomes 8192. An unknown id keeps
  // 100000, and 1000 on opus 4.1 is under the cap and sent as is.
  struct Case { const char* model; std::optional<long> setting; long expected; };
  const Case cases[] = {
      {"claude-sonnet-4-5-20250929", std::nullopt, 64000}, {"claude-opus-4-1", std::nullopt, 32000},
      {"claude-opus-4-5", std::nullopt, 64000},            {"claude-sonnet-4-20250514", std::nullopt, 64000},
      {"claude-3-7-sonnet-latest", std::nullopt, 64000},   {"claude-opus-4-20250514", std::nullopt, 32000},
      {"claude-3-5-haiku-latest", std::nullopt, 8192},     {"claude-3-haiku-20240307", std::nullopt, 4096},
      {"my-proxy-model", std::nullopt, 4096},              {"claude-3-5-haiku-latest", 100000, 8192},
      {"my-proxy-model", 100000, 100000},                  {"claude-opus-4-1", 1000, 1000},
  };
  for (const auto& c : cases) {
    ModelRequest r = withSettings(0.5);
    r.maxTokens = c.setting;
    EXPECT_EQ(build("anthropic", c.model, r).body["max_tokens"], c.expected) << c.model;
  }
}

// think is false whether or not the request streams. Settings are written twice: at the top level,
// with maxTokens as max_output_tokens, and inside options, where maxTokens is num_predict.
TEST(RequestBody, OllamaThinkAlwaysFalseAndSettingsReachOptions) {
  ModelRequest r = withSettings(0.2, 0.7);
  r.maxTokens = 50;
  for (bool stream : {true, false}) {
    Json b = build("ollama", "qwen3", r, stream, "sk-secret").body;
    EXPECT_EQ(b["think"], false);
    EXPECT_EQ(b["stream"], stream);
    EXPECT_EQ(b["temperature"], 0.2);
    EXPECT_EQ(b["max_output_tokens"], 50);
    EXPECT_EQ(b["top_p"], 0.7);
    EXPECT_EQ(b["options"], (Json{{"temperature", 0.2}, {"num_predict", 50}, {"top_p", 0.7}}));
  }
}

// One conversation goes to every protocol: a system text, a user turn with text and a data-URL
// image, an assistant turn with reasoning, text and a tool call, and a tool result. Indexes differ
// between protocols because chat-style bodies put the system message first in messages, while
// anthropic and gemini keep it outside the list.
TEST(RequestBody, MessagePartsOnTheWire) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  ModelRequest r;
  r.system = "sys";
  r.messages = {
      {"user", {ModelPart::makeText("What is this?"), ModelPart::makeImage(png)}},
      {"assistant", {ModelPart::makeReasoning("thinking..."), ModelPart::makeText("Let me look."),
                     ModelPart::makeToolCall("call_1", "lookup", Json{{"q", "png"}})}},
      {"tool", {ModelPart::makeToolResult("call_1", "lookup", Json{{"answer", 42}})}},
  };

  // Tool-call arguments and tool results are sent as JSON text, not objects, and reasoning travels
  // as reasoning_content on the assistant message.
  Json chat = build("custom_x_1", "m", r).body["messages"];
  EXPECT_EQ(chat[0], (Json{{"role", "system"}, {"content", "sys"}}));
  EXPECT_EQ(chat[1]["content"][1], (Json{{"type", "image_url"}, {"image_url", {{"url", png}}}}));
  EXPECT_EQ(chat[2]["reasoning_content"], "thinking...");
  EXPECT_EQ(chat[2]["tool_calls"][0]["function"]["arguments"], "{\"q\":\"png\"}");
  EXPECT_EQ(chat[3], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "{\"answer\":42}"}}));

  // deepseek drops image parts, leaving a text-only user content as a plain string. Reasoning is
  // echoed only on assistant turns after the last user message, so appending a user turn removes
  // reasoning_content from message 2.
  Json ds = build("deepseek", "deepseek-chat", r).body["messages"];
  EXPECT_EQ(ds[1], (Json{{"role", "user"}, {"content", "What is this?"}}));  // image dropped
  EXPECT_EQ(ds[2]["reasoning_content"], "thinking...");  // after the last user turn: echoed
  ModelRequest r2 = r;
  r2.messages.push_back({"user", {ModelPart::makeText("next")}});
  EXPECT_FALSE(build("deepseek", "deepseek-chat", r2).body["messages"][2].contains("reasoning_content"));

  // The image keeps its full data URL, and the tool call and its result become separate input
  // items linked by call_id, both with JSON text.
  Json resp = build("openai", "gpt-4o", r).body["input"];
  EXPECT_EQ(resp[1]["content"][1], (Json{{"type", "input_image"}, {"image_url", png}}));
  EXPECT_EQ(resp[3], (Json{{"type", "function_call"}, {"call_id", "call_1"}, {"name", "lookup"}, {"arguments", "{\"q\":\"png\"}"}}));
  EXPECT_EQ(resp[4], (Json{{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "{\"answer\":42}"}}));

  // The data URL is split into media type and raw base64, reasoning is dropped, leaving text and
  // tool use, and the tool result goes in a user-role message.
  Json an = build("anthropic", "claude-sonnet-4-5", r).body;
  EXPECT_EQ(an["system"], "sys");
  EXPECT_EQ(an["messages"][0]["content"][1],
            (Json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}));
  EXPECT_EQ(an["messages"][1]["content"].size(), 2u);  // reasoning dropped
  EXPECT_EQ(an["messages"][2]["role"], "user");
  EXPECT_EQ(an["messages"][2]["content"][0]["type"], "tool_result");

  // Reasoning becomes a text part marked thought, tool-call arguments stay an object, and the
  // function response is matched by function name, not call id.
  Json ge = build("gemini", "gemini-2.5-flash", r).body;
  EXPECT_EQ(ge["systemInstruction"], (Json{{"parts", {{{"text", "sys"}}}}}));
  EXPECT_EQ(ge["contents"][0]["parts"][1], (Json{{"inlineData", {{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}}));
  EXPECT_EQ(ge["contents"][1]["parts"][0], (Json{{"text", "thinking..."}, {"thought", true}}));
  EXPECT_EQ(ge["contents"][1]["parts"][2], (Json{{"functionCall", {{"name", "lookup"}, {"args", {{"q", "png"}}}}}}));
  EXPECT_EQ(ge["contents"][2]["parts"][0]["functionResponse"]["name"], "lookup");

  // gemma ids get no systemInstruction; instead the system text plus a blank line is the first
  // part of the first content.
  Json gemma = build("gemini", "gemma-3-27b-it", r).body;
  EXPECT_FALSE(gemma.contains("systemInstruction"));
  EXPECT_EQ(gemma["contents"][0]["parts"][0], (Json{{"text", "sys\n\n"}}));

  // ollama takes the bare base64 in an images array, reasoning as thinking, and tool arguments as
  // an object.
  Json ol = build("ollama", "qwen3", r).body["messages"];
  EXPECT_EQ(ol[1]["images"], (Json{"iVBORw0KGgo="}));
  EXPECT_EQ(ol[2]["thinking"], "thinking...");
  EXPECT_EQ(ol[2]["tool_calls"][0]["function"]["arguments"], (Json{{"q", "png"}}));
  EXPECT_EQ(ol[3]["tool_call_id"], "call_1");
}

// The responses API uses flat function tools and a text.format json_schema named response with
// strict true. Compatible providers nest the tool under function, and deepseek uses json_object
// mode with the schema text in a message. anthropic uses input_schema and output_format, gemini
// asks for application/json and strips additionalProperties, and ollama passes the schema as
// format.
TEST(RequestBody, ToolsAndStructuredOutputShapes) {
  ModelRequest r = withSettings(0.1);
  r.tools.push_back({"get_weather", "Weather", Json{{"type", "object"}, {"additionalProperties", false}}});
  r.schema = Json{{"type", "object"}};
  EXPECT_EQ(build("openai", "gpt-4o", r, false).body["tools"][0],
            (Json{{"type", "function"}, {"name", "get_weather"}, {"description", "Weather"}, {"parameters", r.tools[0].inputSchema}}));
  EXPECT_EQ(build("openai", "gpt-4o", r, false).body["text"],
            (Json{{"format", {{"type", "json_schema"}, {"name", "response"}, {"schema", *r.schema}, {"strict", true}}}}));
  EXPECT_EQ(build("custom_a", "m", r, false).body["tools"][0]["function"]["name"], "get_weather");
  Json ds = build("deepseek", "deepseek-chat", r, false).body;
  EXPECT_EQ(ds["response_format"], (Json{{"type", "json_object"}}));
  // The schema's compact JSON text, with no spaces, must appear in the first message's content.
  EXPECT_NE(ds["messages"][0]["content"].get<std::string>().find("{\"type\":\"object\"}"), std::string::npos);
  EXPECT_EQ(build("anthropic", "claude-sonnet-4-5", r, false).body["tools"][0]["input_schema"], r.tools[0].inputSchema);
  EXPECT_EQ(build("anthropic", "claude-sonnet-4-5", r, false).body["output_format"]["type"], "json_schema");
  Json ge = build("gemini", "g", r, false).body;
  EXPECT_EQ(ge["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_FALSE(ge["tools"][0]["functionDeclarations"][0]["parameters"].contains("additionalProperties"));
  EXPECT_EQ(build("ollama", "q", r, false).body["format"], *r.schema);
}

// With no usable header, the delay is the default policy's backoff: 2000 ms for retry 0 and 4000
// ms for retry 1. retry-after-ms wins over retry-after, names match in any case, and seconds are
// converted, so 1 gives 1000 ms and 0 gives no wait. Negative or non-numeric values, or a delay
// over 60 s that also exceeds the backoff, fall back to the backoff.
TEST(RetryDelay, BackoffAndRetryAfterRules) {
  using namespace std::chrono_literals;
  RetryPolicy p;
  // A fixed clock makes the HTTP-date form of retry-after resolve to a known 5000 ms.
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case { int retry; zv::HttpHeaders headers; std::chrono::milliseconds expected; };
  const Case cases[] = {
      {0, {}, 2000ms},
      {1, {}, 4000ms},
      {0, {{"retry-after", "1"}}, 1000ms},
      {0, {{"Retry-After-Ms", "250"}}, 250ms},
      {0, {{"retry-after-ms", "300"}, {"retry-after", "9"}}, 300ms},
      {0, {{"retry-after", "0"}}, 0ms},
      {0, {{"retry-after", "-1"}}, 2000ms},
      {0, {{"retry-after", "120"}}, 2000ms},  // over 60 s and over the backoff
      {0, {{"retry-after", "soon"}}, 2000ms},
      {0, {{"retry-after", "Tue, 14 Nov 2023 22:13:25 GMT"}}, 5000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(retryDelay(p, c.retry, c.headers, now), c.expected);
  EXPECT_TRUE(isRetryableStatus(408));
  EXPECT_TRUE(isRetryableStatus(409));
  EXPECT_TRUE(isRetryableStatus(429));
  EXPECT_TRUE(isRetryableStatus(529));
  EXPECT_FALSE(isRetryableStatus(401));
  EXPECT_FALSE(isRetryableStatus(404));
}

// The endpoint line of the settings page is the address a streamed request is sent to.
TEST(ChatEndpoint, EachProtocolNamesTheAddressItsRequestsGoTo) {
  struct Case {
    const char* key;
    std::optional<std::string> baseUrl;
    std::optional<std::string> defaultBaseUrl;
    const char* endpoint;
  };
  // defaultBaseUrl applies only when baseUrl is unset. An ollama base ending in /v1/ or /api
  // becomes .../api/chat, a custom base keeps its path and appends chat/completions, and gemini's
  // model slot stays the literal {model}.
  const Case cases[] = {
      {"ollama", std::nullopt, "http://127.0.0.1:11434", "http://127.0.0.1:11434/api/chat"},
      {"ollama", "http://127.0.0.1:11434/v1/", std::nullopt, "http://127.0.0.1:11434/api/chat"},
      {"ollama", "http://10.0.0.2:11434/api", std::nullopt, "http://10.0.0.2:11434/api/chat"},
      {"custom_A_1", "https://h.example/v1/", std::nullopt, "https://h.example/v1/chat/completions"},
      {"deepseek", std::nullopt, std::nullopt, "https://api.deepseek.com/v1/chat/completions"},
      {"openai", std::nullopt, std::nullopt, "https://api.openai.com/v1/responses"},
      {"anthropic", "https://proxy.example/v1", std::nullopt, "https://proxy.example/v1/messages"},
      {"gemini", std::nullopt, std::nullopt,
       "https://generativelanguage.googleapis.com/v1beta/models/{model}:streamGenerateContent?alt=sse"},
  };
  // For each record, the endpoint from chatEndpointFor is compared with the URL of a real streamed
  // build. That build gets the override base, or else the default base, and {model} as the model
  // so gemini's URL can match the template text.
  for (const auto& c : cases) {
    ProviderRecord p;
    p.key = c.key;
    p.baseUrl = c.baseUrl;
    p.defaultBaseUrl = c.defaultBaseUrl;
    EXPECT_EQ(chatEndpointFor(p), c.endpoint) << c.key;
    // A real request of that provider goes to the same address.
    std::string url = build(c.key, "{model}", ModelRequest{}, true, "k", c.baseUrl ? c.baseUrl : c.defaultBaseUrl).url;
    EXPECT_EQ(url, c.endpoint) << c.key;
  }
}

// Lookup is by exact id, so GPT-4O in capitals, a local tag like llama3.2:3b, toString and the
// empty string all give unknown images and no reasoning. images has three states: known text-only
// ids such as gpt-4 and deepseek-r1 are unsupported rather than unknown.
TEST(ModelCapabilities, ImagesAndReasoningByModelId) {
  struct Case {
    const char* model;
    const char* images;
    bool reasoning;
  };
  const Case cases[] = {
      {"gpt-4o", "supported", false},          {"gpt-4", "unsupported", false},
      {"qwen-vl-max", "supported", false},     {"deepseek-r1", "unsupported", true},
      {"deepseek-reasoner", "unsupported", true}, {"o3-mini", "unknown", true},
      {"gpt-5", "unknown", true},              {"gpt-5-chat-latest", "unknown", false},
      {"GPT-4O", "unknown", false},            {"llama3.2:3b", "unknown", false},
      {"toString", "unknown", false},          {"", "unknown", false},
  };
  for (const auto& c : cases) {
    Json j = modelCapabilities(c.model).toJson();
    EXPECT_EQ(j["images"], c.images) << c.model;
    EXPECT_EQ(j["reasoning"], c.reasoning) << c.model;
  }
}
