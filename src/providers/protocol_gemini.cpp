// Gemini generateContent API (provider keys "google" and "gemini").
#include "providers/model_protocol.hpp"
#include "providers/sse_json_decoder.hpp"

namespace zv::providers {

namespace {

using wire::num;
using wire::obj;
using wire::str;

// Translates the shared model request into a Gemini generateContent body, and turns Gemini
// replies, streamed or whole, back into the shared result types. build joins all system text into
// one string, merges consecutive same-role turns into `contents` entries and strips schema
// keywords Gemini rejects. GeminiDecoder takes the parsed SSE objects and passes text, reasoning
// and whole tool calls to the emitter; it keeps the last finish reason until the stream ends.
// parse does the same work for a non-streamed body. Both paths share mapFinish, mapUsage and
// thoughtSignatureOf, and they wrap a call's signature in the same `google.thoughtSignature` shape
// that build later reads back from a tool call's providerOptions.
std::string mapFinish(const std::string& r, bool hasToolCall) {
  // STOP also ends a turn that produced function calls, so hasToolCall picks the result; STOP with
  // one functionCall part gives "tool-calls".
  if (r == "STOP") return hasToolCall ? "tool-calls" : "stop";
  if (r == "MAX_TOKENS") return "length";
  // Every blocking or filtering reason collapses into the single "content-filter" result.
  if (r == "SAFETY" || r == "RECITATION" || r == "BLOCKLIST" || r == "PROHIBITED_CONTENT" || r == "SPII" ||
      r == "IMAGE_SAFETY")
    return "content-filter";
  if (r == "MALFORMED_FUNCTION_CALL") return "error";
  // Unknown reasons and the empty string, when no reason was seen, map to "other".
  return "other";
}

// Copies Gemini's usage counts into the shared shape; e.g. 1200 prompt tokens with 1000 cached
// gives noCacheTokens 200, and 50 candidate plus 30 thought tokens gives outputTokens 80.
void mapUsage(const Json& u, ModelUsage& usage) {
  if (!u.is_object()) return;
  usage.raw = u;
  usage.inputTokens = num(u, "promptTokenCount");
  usage.cacheReadTokens = num(u, "cachedContentTokenCount");
  // Set only when the prompt count is present; a missing cached count counts as zero.
  if (usage.inputTokens) usage.noCacheTokens = *usage.inputTokens - usage.cacheReadTokens.value_or(0);
  auto candidates = num(u, "candidatesTokenCount");
  auto thoughts = num(u, "thoughtsTokenCount");
  usage.textTokens = candidates;
  usage.reasoningTokens = thoughts;
  // Output stays unset when neither count is reported, instead of becoming 0.
  if (candidates || thoughts) usage.outputTokens = candidates.value_or(0) + thoughts.value_or(0);
}

// A part's signature of the model's thinking, kept to be sent back with the call.
Json thoughtSignatureOf(const Json& part) {
  std::string signature = str(part, "thoughtSignature");
  // An absent or empty signature yields null, so a call without one carries no provider metadata.
  if (signature.empty()) return nullptr;
  return Json{{"google", {{"thoughtSignature", signature}}}};
}

// Gemini takes an OpenAPI subset: drop the JSON-Schema-only keywords it rejects.
Json toGeminiSchema(const Json& schema) {
  // Arrays are cleaned element by element, so schemas nested in lists are stripped too.
  if (schema.is_array()) {
    Json out = Json::array();
    for (const auto& s : schema) out.push_back(toGeminiSchema(s));
    return out;
  }
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    // The check applies at every depth, because each kept value is cleaned recursively below.
    if (it.key() == "$schema" || it.key() == "additionalProperties") continue;
    out[it.key()] = toGeminiSchema(*it);
  }
  return out;
}

// Maps Gemini's streamed chunks onto emitter events; the finish reason is deferred until the whole
// stream has been seen.
class GeminiDecoder : public SseJsonDecoder {
 public:
  using SseJsonDecoder::SseJsonDecoder;

 private:
  void beforeFinish() override {
    // Runs at stream end, when hasToolCalls covers every call; if no chunk carried a reason, none
    // is set here.
    if (!finishRaw_.empty()) emitter_.setFinishReason(mapFinish(finishRaw_, emitter_.hasToolCalls()));
  }

  void onObject(const Json& j, std::string_view data) override {
    // An error object ends handling of this chunk; its message, or a generic one, goes out with
    // the raw data.
    if (const Json* err = obj(j, "error")) {
      std::string msg = err->is_object() ? str(*err, "message") : "";
      emitter_.error(msg.empty() ? "Stream error" : msg, std::string(data));
      return;
    }
    emitter_.metadata(str(j, "responseId"), str(j, "modelVersion"));
    if (const Json* u = obj(j, "usageMetadata")) mapUsage(*u, emitter_.usage());
    const Json* candidates = obj(j, "candidates");
    // A chunk with no candidates can only report a blocked prompt; a non-empty blockReason is
    // recorded as SAFETY so it maps to "content-filter".
    if (!candidates || !candidates->is_array() || candidates->empty()) {
      if (const Json* fb = obj(j, "promptFeedback"); fb && !str(*fb, "blockReason").empty()) finishRaw_ = "SAFETY";
      return;
    }
    // Only the first candidate is read.
    const Json& c = (*candidates)[0];
    if (const Json* content = obj(c, "content")) {
      if (const Json* parts = obj(*content, "parts"); parts && parts->is_array()) {
        for (const auto& p : *parts) {
          if (p.contains("functionCall")) {
            const Json& fc = p["functionCall"];
            std::string id = str(fc, "id");
            // The counter advances for every call, with or without an id, so a third call lacking
            // one is named "call-2".
            if (id.empty()) id = "call-" + std::to_string(callCount_);
            ++callCount_;
            emitter_.toolWhole(id, str(fc, "name"), fc.contains("args") ? fc["args"] : Json::object(),
                               thoughtSignatureOf(p));
          } else if (p.contains("text")) {
            // Only a boolean true marks a thought; any other value sends the text as ordinary
            // output.
            bool thought = p.contains("thought") && p["thought"].is_boolean() && p["thought"].get<bool>();
            // Fixed ids make every chunk append to one reasoning stream and one text stream.
            if (thought) emitter_.reasoning("reasoning-0", str(p, "text"));
            else emitter_.text("txt-0", str(p, "text"));
          }
        }
      }
    }
    // Each chunk may overwrite it, so the last reason sent wins.
    if (c.contains("finishReason") && c["finishReason"].is_string()) finishRaw_ = c["finishReason"].get<std::string>();
  }

  std::string finishRaw_;
  int callCount_ = 0;
};

class GeminiProtocol : public Protocol {
 public:
  using Protocol::Protocol;
  ProviderKind kind() const override { return ProviderKind::Gemini; }

  // An absent key and an empty one both count as missing.
  std::optional<std::string> missingKeyError() const override {
    if (config_.apiKey.value_or("").empty())
      return "Google Generative AI API key is missing. Set the API key of this provider.";
    return std::nullopt;
  }

  std::string modelPath() const {
    // A bare name gets the "models/" prefix, e.g. "abc" becomes "models/abc"; a name that already
    // holds a slash is used unchanged.
    return config_.model.find('/') != std::string::npos ? config_.model : "models/" + config_.model;
  }

  std::string endpoint(bool stream) const override {
    // Streaming asks for server-sent events, the format the SSE decoder reads.
    return baseUrl() + "/" + modelPath() + (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  }

  WireRequest build(const ModelRequest& req, bool stream) const override {
    WireRequest w;
    w.url = endpoint(stream);
    w.headers = defaultHeaders();
    w.headers.emplace_back("Content-Type", "application/json");
    w.headers.emplace_back("x-goog-api-key", config_.apiKey.value_or(""));

    // Models whose name starts with "gemma-" get the system text inside the first user turn
    // instead of in systemInstruction.
    bool gemma = config_.model.rfind("gemma-", 0) == 0;
    std::string system = req.system.value_or("");
    for (const auto& m : req.messages)
      if (m.role == "system") system += (system.empty() ? "" : "\n\n") + wire::joinText(m);

    Json contents = Json::array();
    // False only for a gemma model that has system text, which is then waiting to be prefixed to
    // the first user message.
    bool systemPlaced = system.empty() || !gemma;
    auto push = [&](const std::string& role, Json parts) {
      // Empty part lists are dropped so no turn goes out without parts.
      if (parts.empty()) return;
      // Consecutive turns with the same role are merged, e.g. a tool result (sent as user)
      // followed by a user message becomes one user entry.
      if (!contents.empty() && contents.back()["role"] == role) {
        for (auto& p : parts) contents.back()["parts"].push_back(std::move(p));
      } else {
        contents.push_back({{"role", role}, {"parts", std::move(parts)}});
      }
    };
    for (const auto& m : req.messages) {
      Json parts = Json::array();
      if (m.role == "user") {
        if (!systemPlaced) {
          parts.push_back({{"text", system + "\n\n"}});
          systemPlaced = true;
        }
        for (const auto& p : m.parts) {
          if (p.type == ModelPart::Type::Text) parts.push_back({{"text", p.text}});
          if (p.type == ModelPart::Type::Image) {
            auto [media, data] = wire::splitDataUrl(p.text, p.mediaType);
            parts.push_back({{"inlineData", {{"mimeType", media}, {"data", data}}}});
          }
        }
        push("user", std::move(parts));
      } else if (m.role == "assistant") {
        for (const auto& p : m.parts) {
          if (p.type == ModelPart::Type::Text && !p.text.empty()) parts.push_back({{"text", p.text}});
          if (p.type == ModelPart::Type::Reasoning && !p.text.empty())
            parts.push_back({{"text", p.text}, {"thought", true}});
          if (p.type == ModelPart::Type::ToolCall) {
            // A non-object input is replaced by an empty object, since args must be an object.
            Json part = {{"functionCall", {{"name", p.toolName}, {"args", p.input.is_object() ? p.input : Json::object()}}}};
            // A thinking model refuses the next step unless its call comes back signed.
            const Json& sent = p.providerOptions;
            if (sent.is_object() && sent.contains("google") && sent["google"].is_object()) {
              const Json& google = sent["google"];
              if (google.contains("thoughtSignature") && google["thoughtSignature"].is_string()) {
                part["thoughtSignature"] = google["thoughtSignature"];
              }
            }
            parts.push_back(std::move(part));
          }
        }
        push("model", std::move(parts));
      } else if (m.role == "tool") {
        for (const auto& p : m.parts)
          if (p.type == ModelPart::Type::ToolResult)
            parts.push_back({{"functionResponse",
                              {{"name", p.toolName}, {"response", {{"name", p.toolName}, {"content", p.output}}}}}});
        // Tool results are sent in a user turn as functionResponse parts.
        push("user", std::move(parts));
      }
    }

    Json body = Json::object();
    body["contents"] = contents;
    // Skipped for gemma, whose system text was already put into the first user turn.
    if (!system.empty() && !gemma) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
    Json gen = Json::object();
    if (req.temperature) gen["temperature"] = *req.temperature;
    if (req.maxTokens) gen["maxOutputTokens"] = *req.maxTokens;
    if (req.topP) gen["topP"] = *req.topP;
    if (req.frequencyPenalty) gen["frequencyPenalty"] = *req.frequencyPenalty;
    // A response schema is sent only for non-streamed calls.
    if (req.schema && !stream) {
      gen["responseMimeType"] = "application/json";
      gen["responseSchema"] = toGeminiSchema(*req.schema);
    }
    // generationConfig is left out entirely when no setting was given.
    if (!gen.empty()) body["generationConfig"] = gen;
    if (!req.tools.empty()) {
      Json decls = Json::array();
      for (const auto& t : req.tools)
        decls.push_back({{"name", t.name}, {"description", t.description}, {"parameters", toGeminiSchema(t.inputSchema)}});
      // All declarations go in one tools entry.
      body["tools"] = Json::array({{{"functionDeclarations", decls}}});
    }
    w.body = std::move(body);
    return w;
  }

  std::unique_ptr<StreamDecoder> decoder(EventSink sink) const override {
    return std::make_unique<GeminiDecoder>(std::move(sink));
  }

  GenerateResult parse(const Json& body, bool structured) const override {
    GenerateResult r;
    r.response = body;
    const Json* candidates = obj(body, "candidates");
    std::string finish;
    if (candidates && candidates->is_array() && !candidates->empty()) {
      const Json& c = (*candidates)[0];
      finish = str(c, "finishReason");
      if (const Json* content = obj(c, "content"))
        if (const Json* parts = obj(*content, "parts"); parts && parts->is_array())
          for (const auto& p : *parts) {
            if (p.contains("functionCall")) {
              StreamEvent ev;
              ev.type = StreamEvent::Type::ToolCall;
              ev.id = str(p["functionCall"], "id");
              // Without an id, the call is named by its position among the calls found so far,
              // e.g. "call-0" for the first.
              if (ev.id.empty()) ev.id = "call-" + std::to_string(r.toolCalls.size());
              ev.toolName = str(p["functionCall"], "name");
              ev.input = p["functionCall"].contains("args") ? p["functionCall"]["args"] : Json::object();
              ev.providerMetadata = thoughtSignatureOf(p);
              r.toolCalls.push_back(ev);
            } else if (p.contains("thought") && p["thought"] == true) {
              r.reasoning += str(p, "text");
            } else {
              r.text += str(p, "text");
            }
          }
    } else if (!obj(body, "promptFeedback")) {
      throw ProtocolError("Invalid response: no candidates");
    } else {
      finish = "SAFETY";
    }
    r.finishReason = mapFinish(finish, !r.toolCalls.empty());
    if (const Json* u = obj(body, "usageMetadata")) mapUsage(*u, r.usage);
    wire::finishStructured(r, structured);
    return r;
  }
};

}  // namespace

std::unique_ptr<Protocol> makeGeminiProtocol(const ModelClientConfig& config) {
  return std::make_unique<GeminiProtocol>(config);
}

}  // namespace zv::providers
