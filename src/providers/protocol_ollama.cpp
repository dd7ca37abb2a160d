// Ollama native chat API (provider key "ollama"). Never sends authorisation.
#include "providers/model_protocol.hpp"
#include "providers/ndjson_parser.hpp"
#include "providers/stream_emitter.hpp"

namespace zv::providers {

namespace {

using wire::num;
using wire::obj;
using wire::str;

// Speaks Ollama's native chat endpoint. build turns shared messages into Ollama's message list and
// puts the sampling values into `options`. OllamaDecoder splits the streamed body into
// newline-delimited JSON lines and passes each line's content, thinking and whole tool calls to a
// StreamEmitter. The first line with done true carries usage and done_reason and finishes the
// emitter, and any later lines are ignored. parse reads one non-streamed reply the same way.
std::string mapFinish(const std::string& r, bool hasToolCall) {
  if (r == "stop") return hasToolCall ? "tool-calls" : "stop";
  if (r == "length") return "length";
  // An absent done_reason is treated like "stop".
  if (r.empty()) return hasToolCall ? "tool-calls" : "stop";
  return "other";
}

void mapUsage(const Json& line, ModelUsage& usage) {
  // raw keeps only the listed counters and durations, because a line also holds the message and
  // other fields.
  Json raw = Json::object();
  for (auto key : {"prompt_eval_count", "prompt_eval_cached_count", "eval_count", "total_duration", "load_duration",
                   "prompt_eval_duration", "eval_duration"})
    if (line.contains(key)) raw[key] = line[key];
  usage.raw = raw;
  usage.inputTokens = num(line, "prompt_eval_count");
  usage.cacheReadTokens = num(line, "prompt_eval_cached_count");
  // E.g. 900 evaluated prompt tokens with 600 cached gives noCacheTokens 300; a missing cached
  // count counts as zero.
  if (usage.inputTokens) usage.noCacheTokens = *usage.inputTokens - usage.cacheReadTokens.value_or(0);
  usage.outputTokens = num(line, "eval_count");
}

class OllamaDecoder : public StreamDecoder {
 public:
  // Any line longer than 16 << 20 bytes (16 MiB) is dropped, and the callback reports it as a
  // stream error.
  explicit OllamaDecoder(EventSink sink)
      : emitter_(std::move(sink)),
        ndjson_([this](std::string_view l) { onLine(l); }, 16u << 20,
                [this] { emitter_.error("Stream line too large; dropped."); }) {}
  void feed(std::string_view bytes) override { ndjson_.feed(bytes); }
  void finish() override {
    // The parser is finished first so any line it still holds is handled before the emitter
    // closes.
    ndjson_.finish();
    emitter_.finish();
  }

 private:
  void onLine(std::string_view line) {
    // Lines after the done line are ignored.
    if (emitter_.finished()) return;
    auto parsed = parseJson(line);
    if (!parsed || !parsed->is_object()) {
      // Each unparsable line is reported with the malformed-chunk code and the raw line.
      emitter_.error("Invalid JSON in stream line", std::string(line), kMalformedChunkCode);
      return;
    }
    const Json& j = *parsed;
    if (j.contains("error")) {
      // A non-string error is serialised so it still gives a message.
      std::string msg = j["error"].is_string() ? j["error"].get<std::string>() : dumpJson(j["error"]);
      emitter_.error(msg, std::string(line));
      return;
    }
    // Ollama sends no response id, so only the model name is recorded.
    emitter_.metadata("", str(j, "model"));
    if (const Json* m = obj(j, "message")) {
      // Fixed ids make every line append to one reasoning stream and one text stream.
      emitter_.reasoning("reasoning-0", str(*m, "thinking"));
      emitter_.text("txt-0", str(*m, "content"));
      if (const Json* calls = obj(*m, "tool_calls"); calls && calls->is_array()) {
        for (const auto& tc : *calls) {
          const Json* fn = obj(tc, "function");
          if (!fn) continue;
          std::string id = str(tc, "id");
          // The counter advances for every call, so ids stay unique across lines even when some
          // calls bring their own.
          if (id.empty()) id = "call-" + std::to_string(callCount_);
          ++callCount_;
          emitter_.toolWhole(id, str(*fn, "name"), fn->contains("arguments") ? (*fn)["arguments"] : Json::object());
        }
      }
    }
    // The done line carries the final counters and reason, and it ends the stream.
    if (j.contains("done") && j["done"] == true) {
      mapUsage(j, emitter_.usage());
      emitter_.setFinishReason(mapFinish(str(j, "done_reason"), emitter_.hasToolCalls()));
      emitter_.finish();
    }
  }

  StreamEmitter emitter_;
  int callCount_ = 0;
  // Declared after emitter_, so emitter_ is built before ndjson_, whose callbacks use it, and is
  // destroyed after it.
  NdjsonParser ndjson_;
};

class OllamaProtocol : public Protocol {
 public:
  using Protocol::Protocol;
  ProviderKind kind() const override { return ProviderKind::Ollama; }

  // Streaming and non-streaming calls use the same URL; the body's stream field picks the mode.
  std::string endpoint(bool) const override { return toOllamaApiBase(baseUrl()) + "/chat"; }

  WireRequest build(const ModelRequest& req, bool stream) const override {
    WireRequest w;
    w.url = endpoint(stream);
    w.headers = defaultHeaders();
    w.headers.emplace_back("Content-Type", "application/json");

    Json messages = Json::array();
    if (req.system && !req.system->empty()) messages.push_back({{"role", "system"}, {"content", *req.system}});
    for (const auto& m : req.messages) {
      if (m.role == "system") {
        messages.push_back({{"role", "system"}, {"content", wire::joinText(m)}});
      } else if (m.role == "user") {
        Json msg = {{"role", "user"}, {"content", wire::joinText(m)}};
        Json images = Json::array();
        for (const auto& p : m.parts)
          if (p.type == ModelPart::Type::Image) images.push_back(wire::splitDataUrl(p.text, p.mediaType).second);
        if (!images.empty()) msg["images"] = images;
        messages.push_back(msg);
      } else if (m.role == "assistant") {
        std::string text, thinking;
        Json calls = Json::array();
        for (const auto& p : m.parts) {
          // All text parts are joined into one content string, and reasoning parts into one
          // thinking string.
          if (p.type == ModelPart::Type::Text) text += p.text;
          if (p.type == ModelPart::Type::Reasoning) thinking += p.text;
          if (p.type == ModelPart::Type::ToolCall)
            calls.push_back({{"id", p.toolCallId},
                             {"function", {{"name", p.toolName}, {"arguments", p.input.is_object() ? p.input : Json::object()}}}});
        }
        Json msg = {{"role", "assistant"}, {"content", text}};
        if (!thinking.empty()) msg["thinking"] = thinking;
        if (!calls.empty()) msg["tool_calls"] = calls;
        messages.push_back(msg);
      } else if (m.role == "tool") {
        for (const auto& p : m.parts)
          if (p.type == ModelPart::Type::ToolResult)
            messages.push_back({{"role", "tool"}, {"tool_call_id", p.toolCallId}, {"tool_name", p.toolName},
                                {"content", wire::toolOutputText(p.output)}});
      }
    }

    Json body = Json::object();
    body["model"] = config_.model;
    body["messages"] = messages;
    // The sampling knobs go top-level as the client family always sent them, and also
    // into `options`, the only place the server reads them from.
    Json options = Json::object();
    if (req.temperature) {
      body["temperature"] = *req.temperature;
      options["temperature"] = *req.temperature;
    }
    if (req.maxTokens) {
      // The server reads the output limit as num_predict in options.
      body["max_output_tokens"] = *req.maxTokens;
      options["num_predict"] = *req.maxTokens;
    }
    if (req.topP) {
      body["top_p"] = *req.topP;
      options["top_p"] = *req.topP;
    }
    if (!options.empty()) body["options"] = options;
    if (!req.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : req.tools)
        tools.push_back({{"type", "function"},
                         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.inputSchema}}}});
      body["tools"] = tools;
    }
    // A schema is sent as format only for non-streamed calls.
    if (req.schema && !stream) body["format"] = *req.schema;
    // Thinking is always switched off.
    body["think"] = false;
    // Always sent, because Ollama streams by default when the field is absent.
    body["stream"] = stream;
    w.body = std::move(body);
    return w;
  }

  std::unique_ptr<StreamDecoder> decoder(EventSink sink) const override {
    return std::make_unique<OllamaDecoder>(std::move(sink));
  }

  GenerateResult parse(const Json& body, bool structured) const override {
    GenerateResult r;
    r.response = body;
    const Json* m = obj(body, "message");
    // A reply without a message is treated as invalid.
    if (!m) throw ProtocolError("Invalid response: no message");
    r.text = str(*m, "content");
    r.reasoning = str(*m, "thinking");
    if (const Json* calls = obj(*m, "tool_calls"); calls && calls->is_array())
      for (const auto& tc : *calls) {
        StreamEvent ev;
        ev.type = StreamEvent::Type::ToolCall;
        // Ids here are always positional ("call-0", "call-1", and so on), and any id in the reply
        // is ignored.
        ev.id = "call-" + std::to_string(r.toolCalls.size());
        // An entry without a function object is still added, with an empty name and input.
        if (const Json* fn = obj(tc, "function")) {
          ev.toolName = str(*fn, "name");
          ev.input = fn->contains("arguments") ? (*fn)["arguments"] : Json::object();
        }
        r.toolCalls.push_back(ev);
      }
    r.finishReason = mapFinish(str(body, "done_reason"), !r.toolCalls.empty());
    mapUsage(body, r.usage);
    wire::finishStructured(r, structured);
    return r;
  }
};

}  // namespace

std::unique_ptr<Protocol> makeOllamaProtocol(const ModelClientConfig& config) {
  return std::make_unique<OllamaProtocol>(config);
}

}  // namespace zv::providers
