// OpenAI Chat Completions: every OpenAI-compatible service, and DeepSeek with its
// small differences (usage in the stream, text-only user turns, reasoning echo rules).
#include "providers/json_scan.hpp"
#include "providers/model_protocol.hpp"
#include "providers/sse_json_decoder.hpp"

namespace zv::providers {

namespace {

using wire::num;
using wire::obj;
using wire::str;

// "insufficient_system_resource" maps to "error" only for DeepSeek; for other services it becomes
// "other", as does an empty reason.
std::string mapFinish(const std::string& r, bool deepseek) {
  if (r == "stop") return "stop";
  if (r == "length") return "length";
  if (r == "content_filter") return "content-filter";
  if (r == "tool_calls" || r == "function_call") return "tool-calls";
  if (deepseek && r == "insufficient_system_resource") return "error";
  return "other";
}

// Each usage object replaces the earlier one whole, with no merging.
void mapUsage(const Json& u, ModelUsage& usage) {
  if (!u.is_object()) return;
  usage.raw = u;
  usage.inputTokens = num(u, "prompt_tokens");
  usage.outputTokens = num(u, "completion_tokens");
  std::optional<long> cached;
  if (const Json* d = obj(u, "prompt_tokens_details")) cached = num(*d, "cached_tokens");
  // Cached input comes from prompt_tokens_details.cached_tokens, else from the top-level
  // prompt_cache_hit_tokens.
  if (!cached) cached = num(u, "prompt_cache_hit_tokens");
  usage.cacheReadTokens = cached;
  // Uncached input is the rest: 1000 prompt tokens with 800 cached gives 200.
  if (usage.inputTokens) usage.noCacheTokens = *usage.inputTokens - cached.value_or(0);
  if (const Json* d = obj(u, "completion_tokens_details")) usage.reasoningTokens = num(*d, "reasoning_tokens");
  // Text tokens are output minus reasoning: 500 completion tokens with 120 reasoning gives 380.
  if (usage.outputTokens) usage.textTokens = *usage.outputTokens - usage.reasoningTokens.value_or(0);
}

class ChatDecoder : public SseJsonDecoder {
 public:
  ChatDecoder(EventSink sink, bool deepseek) : SseJsonDecoder(std::move(sink)), deepseek_(deepseek) {}

 private:
  bool onRaw(std::string_view data) override {
    // The "[DONE]" sentinel ends the stream here; any other payload first tries the fast reader,
    // and a false return sends it to JSON parsing and onObject.
    if (data == "[DONE]") {
      emitter_.finish();
      return true;
    }
    return fastChunk(data);
  }

  void onObject(const Json& j, std::string_view data) override {
    if (const Json* err = obj(j, "error")) {
      // The error may be an object with a message or a plain string; any other form falls back to
      // "Stream error".
      std::string msg = err->is_object() ? str(*err, "message") : (err->is_string() ? err->get<std::string>() : "");
      emitter_.error(msg.empty() ? "Stream error" : msg, std::string(data));
      return;
    }
    emitter_.metadata(str(j, "id"), str(j, "model"));
    if (const Json* u = obj(j, "usage")) mapUsage(*u, emitter_.usage());
    const Json* choices = obj(j, "choices");
    // Only the first choice is read.
    if (!choices || !choices->is_array() || choices->empty()) return;
    const Json& choice = (*choices)[0];
    if (const Json* fr = obj(choice, "finish_reason"); fr && fr->is_string())
      emitter_.setFinishReason(mapFinish(fr->get<std::string>(), deepseek_));
    const Json* delta = obj(choice, "delta");
    if (!delta || !delta->is_object()) return;

    std::string reasoning = str(*delta, "reasoning_content");
    // The "reasoning" key is a fallback used only outside DeepSeek and only when reasoning_content
    // is absent; an empty reasoning_content still blocks it.
    if (reasoning.empty() && !deepseek_ && !delta->contains("reasoning_content")) reasoning = str(*delta, "reasoning");
    // Fixed ids make all streamed reasoning one segment and all text another.
    if (!reasoning.empty()) emitter_.reasoning("reasoning-0", reasoning);
    std::string content = str(*delta, "content");
    if (!content.empty()) emitter_.text("txt-0", content);

    if (const Json* calls = obj(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& tc : *calls) onToolCall(tc);
    }
  }

  // The common chunk (a delta of text or reasoning) read without building a document.
  // Returns false for anything it does not fully accept; the caller then takes the
  // general path, which gives the same result and reports malformed chunks.
  bool fastChunk(std::string_view d) {
    namespace js = jscan;
    // These buffers are members cleared per chunk so their storage is reused.
    id_.clear();
    model_.clear();
    content_.clear();
    reasoningContent_.clear();
    reasoning_.clear();
    finish_.clear();
    bool hasReasoningContentKey = false, hasFinish = false, rejected = false;
    std::string_view usage, toolCalls;
    auto readText = [&](std::size_t a, std::string& out) {
      if (d[a] != '"') return true;  // not a string: reads as empty, as in the general path
      return js::readString(d, a, out) != js::npos;
    };
    // A repeated key of interest goes to the general path, where the last one wins.
    unsigned seen = 0;
    // Each key of interest has its own bit: content 1, reasoning_content 2, up to choices 512; a
    // second sighting returns false.
    auto once = [&](unsigned bit) {
      if (seen & bit) return false;
      seen |= bit;
      return true;
    };
    auto onDelta = [&](std::string_view key, std::size_t a, std::size_t b) {
      if ((key == "content" && !once(1)) || (key == "reasoning_content" && !once(2)) ||
          (key == "reasoning" && !once(4)) || (key == "tool_calls" && !once(8)))
        return false;
      if (key == "content") return readText(a, content_);
      if (key == "reasoning_content") {
        hasReasoningContentKey = true;
        return readText(a, reasoningContent_);
      }
      if (key == "reasoning") return readText(a, reasoning_);
      // Tool calls are kept as a raw slice and parsed only when present.
      if (key == "tool_calls" && d[a] == '[') toolCalls = d.substr(a, b - a);
      return true;
    };
    auto onChoice = [&](std::string_view key, std::size_t a, std::size_t b) {
      if ((key == "finish_reason" && !once(16)) || (key == "delta" && !once(32))) return false;
      // Only a string finish_reason counts; null leaves hasFinish false, as in the general path.
      if (key == "finish_reason" && d[a] == '"') {
        hasFinish = true;
        return readText(a, finish_);
      }
      if (key == "delta" && d[a] == '{') return js::forEachMember(d, a, onDelta) != js::npos;
      return true;
    };
    auto onTop = [&](std::string_view key, std::size_t a, std::size_t b) {
      if ((key == "id" && !once(64)) || (key == "model" && !once(128)) || (key == "usage" && !once(256)) ||
          (key == "choices" && !once(512)))
        return false;
      if (key == "id") return readText(a, id_);
      if (key == "model") return readText(a, model_);
      // A non-null error key rejects the chunk, so the general path reports the error.
      if (key == "error" && !js::isNull(d, a)) {
        rejected = true;
        return false;
      }
      if (key == "usage" && d[a] == '{') usage = d.substr(a, b - a);
      if (key == "choices" && d[a] == '[') {
        // Only the first element of choices is walked; if it is not an object the choices are
        // ignored.
        std::size_t first = js::skipWs(d, a + 1);
        if (d[first] == '{') return js::forEachMember(d, first, onChoice) != js::npos;
      }
      return true;
    };
    std::size_t end = js::forEachMember(d, 0, onTop);
    // The chunk is accepted only if no callback refused it, the scan succeeded and nothing but
    // whitespace follows the object.
    if (rejected || end == js::npos || js::skipWs(d, end) != d.size()) return false;

    emitter_.metadata(id_, model_);
    if (!usage.empty()) {
      // A usage slice that fails to parse is skipped.
      if (auto u = parseJson(usage)) mapUsage(*u, emitter_.usage());
    }
    if (hasFinish) emitter_.setFinishReason(mapFinish(finish_, deepseek_));
    const std::string& reasoning =
        !reasoningContent_.empty() || deepseek_ || hasReasoningContentKey ? reasoningContent_ : reasoning_;
    if (!reasoning.empty()) emitter_.reasoning("reasoning-0", reasoning);
    if (!content_.empty()) emitter_.text("txt-0", content_);
    if (!toolCalls.empty()) {
      if (auto calls = parseJson(toolCalls); calls && calls->is_array())
        for (const auto& tc : *calls) onToolCall(tc);
    }
    return true;
  }

  void onToolCall(const Json& tc) {
    // Without an index the call gets the count of known calls: with two calls known it becomes
    // index 2, a new call.
    long index = num(tc, "index").value_or(static_cast<long>(toolIds_.size()));
    auto it = toolIds_.find(index);
    const Json* fn = obj(tc, "function");
    std::string args = fn ? str(*fn, "arguments") : "";
    if (it == toolIds_.end()) {
      // The first fragment of a call must carry a string id and function name; otherwise an error
      // event is sent and the fragment is dropped.
      if (!tc.contains("id") || !tc["id"].is_string()) {
        emitter_.error("Expected 'id' to be a string.", dumpJson(tc));
        return;
      }
      if (!fn || !fn->contains("name") || !(*fn)["name"].is_string()) {
        emitter_.error("Expected 'function.name' to be a string.", dumpJson(tc));
        return;
      }
      std::string id = tc["id"].get<std::string>();
      toolIds_[index] = id;
      emitter_.toolStart(id, (*fn)["name"].get<std::string>());
      // The first fragment's arguments follow its start at once.
      emitter_.toolDelta(id, args, true);
      return;
    }
    // Later fragments are added to the call found by index; their id and name are not checked.
    emitter_.toolDelta(it->second, args, true);
  }

  bool deepseek_;
  // Stream index of each tool call to its id, kept for the whole stream.
  std::map<long, std::string> toolIds_;
  std::string id_, model_, content_, reasoningContent_, reasoning_, finish_;  // reused per chunk
};

class ChatCompletionsProtocol : public Protocol {
 public:
  ChatCompletionsProtocol(ModelClientConfig c, bool deepseek) : Protocol(std::move(c)), deepseek_(deepseek) {}

  ProviderKind kind() const override {
    return deepseek_ ? ProviderKind::DeepSeek : ProviderKind::OpenAICompatible;
  }

  std::optional<std::string> missingKeyError() const override {
    // Only DeepSeek requires a key; other services may run without one, and then no Authorization
    // header is sent.
    if (deepseek_ && config_.apiKey.value_or("").empty())
      return "DeepSeek API key is missing. Set the API key of this provider.";
    return std::nullopt;
  }

  std::string endpoint(bool) const override { return baseUrl() + "/chat/completions"; }

  WireRequest build(const ModelRequest& req, bool stream) const override {
    WireRequest w;
    w.url = endpoint(stream);
    w.headers = defaultHeaders();
    w.headers.emplace_back("Content-Type", "application/json");
    std::string key = config_.apiKey.value_or("");
    if (!key.empty()) w.headers.emplace_back("Authorization", "Bearer " + key);

    Json body = Json::object();
    body["model"] = config_.model;
    std::string system = req.system.value_or("");
    if (deepseek_ && req.schema) {
      // DeepSeek only knows json_object; the schema goes into the instructions.
      if (!system.empty()) system += "\n\n";
      // The schema is written into the system text, so DeepSeek sees it as part of the
      // instructions.
      system += "Respond with a JSON object that matches this JSON schema:\n" + dumpJson(*req.schema);
    }
    body["messages"] = messages(req, system);
    if (req.temperature) body["temperature"] = *req.temperature;
    if (req.maxTokens) body["max_tokens"] = *req.maxTokens;
    if (req.topP) body["top_p"] = *req.topP;
    if (req.frequencyPenalty) body["frequency_penalty"] = *req.frequencyPenalty;
    if (!deepseek_) {
      Json opts = optionsFor(req);
      // Options from optionsFor are copied into the body verbatim, except reasoningEffort, which
      // is renamed to reasoning_effort and dropped unless a string; DeepSeek gets none of them.
      for (auto it = opts.begin(); it != opts.end(); ++it) {
        if (it.key() == "reasoningEffort") {
          if (it->is_string()) body["reasoning_effort"] = *it;
        } else {
          body[it.key()] = *it;
        }
      }
    }
    if (!req.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : req.tools)
        tools.push_back({{"type", "function"},
                         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.inputSchema}}}});
      body["tools"] = tools;
    }
    // Structured calls ask only for a JSON object; outside DeepSeek the schema itself is not sent.
    if (req.schema && !stream) body["response_format"] = {{"type", "json_object"}};
    if (stream) {
      body["stream"] = true;
      // Only DeepSeek asks for usage in the stream.
      if (deepseek_) body["stream_options"] = {{"include_usage", true}};
    }
    w.body = std::move(body);
    return w;
  }

  Json messages(const ModelRequest& req, const std::string& system) const {
    Json out = Json::array();
    if (!system.empty()) out.push_back({{"role", "system"}, {"content", system}});
    // DeepSeek wants earlier reasoning only after the last user turn.
    std::size_t lastUser = 0;
    for (std::size_t i = 0; i < req.messages.size(); ++i)
      if (req.messages[i].role == "user") lastUser = i;
    for (std::size_t i = 0; i < req.messages.size(); ++i) {
      const auto& m = req.messages[i];
      if (m.role == "system") {
        out.push_back({{"role", "system"}, {"content", wire::joinText(m)}});
      } else if (m.role == "user") {
        bool hasImage = false;
        for (const auto& p : m.parts) hasImage |= p.type == ModelPart::Type::Image;
        // DeepSeek always gets one joined text string, images included; other services get a
        // string only for a single part without images.
        if (deepseek_ || !hasImage) {
          bool single = m.parts.size() == 1 || deepseek_;
          if (single) {
            out.push_back({{"role", "user"}, {"content", wire::joinText(m)}});
            continue;
          }
        }
        Json parts = Json::array();
        for (const auto& p : m.parts) {
          if (p.type == ModelPart::Type::Text) parts.push_back({{"type", "text"}, {"text", p.text}});
          if (p.type == ModelPart::Type::Image) {
            auto [media, data] = wire::splitDataUrl(p.text, p.mediaType);
            // A part already holding a data URL is sent unchanged; otherwise one is built from the
            // media type and payload.
            std::string url = p.text.rfind("data:", 0) == 0 ? p.text : "data:" + media + ";base64," + data;
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
          }
        }
        out.push_back({{"role", "user"}, {"content", parts}});
      } else if (m.role == "assistant") {
        std::string text, reasoning;
        Json calls = Json::array();
        for (const auto& p : m.parts) {
          if (p.type == ModelPart::Type::Text) text += p.text;
          if (p.type == ModelPart::Type::Reasoning) reasoning += p.text;
          if (p.type == ModelPart::Type::ToolCall)
            calls.push_back({{"id", p.toolCallId},
                             {"type", "function"},
                             {"function", {{"name", p.toolName}, {"arguments", dumpJson(p.input)}}}});
        }
        // content is sent as a string even when it is empty.
        Json msg = {{"role", "assistant"}, {"content", text}};
        // Outside DeepSeek reasoning is always echoed. On DeepSeek, for user, assistant, user,
        // assistant, lastUser is 2, so only the assistant at index 3 sends its reasoning.
        bool sendReasoning = !reasoning.empty() && (!deepseek_ || i > lastUser);
        if (sendReasoning) msg["reasoning_content"] = reasoning;
        if (!calls.empty()) msg["tool_calls"] = calls;
        out.push_back(msg);
      } else if (m.role == "tool") {
        // Each tool result becomes a separate tool message.
        for (const auto& p : m.parts)
          if (p.type == ModelPart::Type::ToolResult)
            out.push_back({{"role", "tool"}, {"tool_call_id", p.toolCallId}, {"content", wire::toolOutputText(p.output)}});
      }
    }
    return out;
  }

  std::unique_ptr<StreamDecoder> decoder(EventSink sink) const override {
    return std::make_unique<ChatDecoder>(std::move(sink), deepseek_);
  }

  GenerateResult parse(const Json& body, bool structured) const override {
    GenerateResult r;
    r.response = body;
    const Json* choices = obj(body, "choices");
    // A body without choices is rejected with ProtocolError.
    if (!choices || !choices->is_array() || choices->empty()) throw ProtocolError("Invalid response: no choices");
    const Json& choice = (*choices)[0];
    if (const Json* msg = obj(choice, "message")) {
      r.text = str(*msg, "content");
      r.reasoning = str(*msg, "reasoning_content");
      if (r.reasoning.empty() && !deepseek_) r.reasoning = str(*msg, "reasoning");
      if (const Json* calls = obj(*msg, "tool_calls"); calls && calls->is_array()) {
        for (const auto& tc : *calls) {
          StreamEvent ev;
          ev.type = StreamEvent::Type::ToolCall;
          ev.id = str(tc, "id");
          if (const Json* fn = obj(tc, "function")) {
            ev.toolName = str(*fn, "name");
            // The arguments string is parsed into JSON before it becomes the call's input.
            ev.input = parseToolArguments(str(*fn, "arguments"));
          }
          r.toolCalls.push_back(ev);
        }
      }
    }
    // A missing finish_reason reads as empty and maps to "other".
    r.finishReason = mapFinish(str(choice, "finish_reason"), deepseek_);
    if (const Json* u = obj(body, "usage")) mapUsage(*u, r.usage);
    wire::finishStructured(r, structured);
    return r;
  }

 private:
  bool deepseek_;
};

}  // namespace

std::unique_ptr<Protocol> makeChatCompletionsProtocol(const ModelClientConfig& config, bool deepseek) {
  return std::make_unique<ChatCompletionsProtocol>(config, deepseek);
}

}  // namespace zv::providers
