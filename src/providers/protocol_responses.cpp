// OpenAI Responses API (provider key "openai").
#include "providers/model_capabilities.hpp"
#include "providers/model_protocol.hpp"
#include "providers/sse_json_decoder.hpp"

namespace zv::providers {

namespace {

using wire::num;
using wire::obj;
using wire::str;

// Speaks the OpenAI Responses API. build flattens shared messages into a typed input list and
// sends sampling fields only to models that accept them. ResponsesDecoder follows the event-typed
// SSE stream, keying text and reasoning by item id. It maps each function call's item id to its
// call_id when the item is added, so later argument deltas, which name only the item, reach the
// right call. A completed, incomplete or failed event finishes the stream. parse reads a finished
// response's output items, and both paths take the finish reason from status via mapFinish and
// usage via mapUsage.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// E.g. 1000 input tokens with 800 cached gives noCacheTokens 200, and 500 output tokens with 300
// reasoning gives textTokens 200.
void mapUsage(const Json& u, ModelUsage& usage) {
  if (!u.is_object()) return;
  usage.raw = u;
  usage.inputTokens = num(u, "input_tokens");
  usage.outputTokens = num(u, "output_tokens");
  if (const Json* d = obj(u, "input_tokens_details")) usage.cacheReadTokens = num(*d, "cached_tokens");
  if (usage.inputTokens) usage.noCacheTokens = *usage.inputTokens - usage.cacheReadTokens.value_or(0);
  if (const Json* d = obj(u, "output_tokens_details")) usage.reasoningTokens = num(*d, "reasoning_tokens");
  if (usage.outputTokens) usage.textTokens = *usage.outputTokens - usage.reasoningTokens.value_or(0);
}

std::string mapFinish(const Json& response, bool hasToolCall) {
  std::string status = str(response, "status");
  if (status == "completed") return hasToolCall ? "tool-calls" : "stop";
  if (status == "incomplete") {
    std::string reason;
    if (const Json* d = obj(response, "incomplete_details")) reason = str(*d, "reason");
    if (reason == "max_output_tokens") return "length";
    if (reason == "content_filter") return "content-filter";
    // An incomplete response for any other reason reports "tool-calls" if calls were made,
    // otherwise "other".
    return hasToolCall ? "tool-calls" : "other";
  }
  // A failed response is an error even if it made calls.
  if (status == "failed") return "error";
  // Any other status, including an absent one, follows the incomplete fallback.
  return hasToolCall ? "tool-calls" : "other";
}

class ResponsesDecoder : public SseJsonDecoder {
 public:
  using SseJsonDecoder::SseJsonDecoder;

 private:
  void onObject(const Json& j, std::string_view data) override {
    std::string type = str(j, "type");
    if (type == "response.created") {
      if (const Json* r = obj(j, "response")) emitter_.metadata(str(*r, "id"), str(*r, "model"));
    } else if (type == "response.output_item.added") {
      const Json* item = obj(j, "item");
      if (item && str(*item, "type") == "function_call") {
        std::string callId = str(*item, "call_id");
        // The item id is recorded because later argument deltas name only the item id.
        callIds_[str(*item, "id")] = callId;
        emitter_.toolStart(callId, str(*item, "name"));
      }
    } else if (type == "response.output_text.delta") {
      emitter_.text(str(j, "item_id"), str(j, "delta"));
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
      // Each summary index gets its own stream, e.g. item "r" at index 2 uses "r:2"; a missing
      // index counts as 0.
      emitter_.reasoning(str(j, "item_id") + ":" + std::to_string(num(j, "summary_index").value_or(0)),
                         str(j, "delta"));
    } else if (type == "response.function_call_arguments.delta") {
      auto it = callIds_.find(str(j, "item_id"));
      // Deltas for an item never announced as a function call are ignored.
      if (it != callIds_.end()) emitter_.toolDelta(it->second, str(j, "delta"));
    } else if (type == "response.output_item.done") {
      const Json* item = obj(j, "item");
      if (!item) return;
      std::string itemType = str(*item, "type");
      if (itemType == "function_call") {
        std::string callId = str(*item, "call_id");
        // Starts the call here if no added event was seen; the done event then gives the full
        // arguments.
        if (!emitter_.hasTool(callId)) emitter_.toolStart(callId, str(*item, "name"));
        emitter_.toolEnd(callId, str(*item, "arguments"));
      } else if (itemType == "message") {
        emitter_.endText(str(*item, "id"));
      } else if (itemType == "reasoning") {
        std::string id = str(*item, "id");
        // Ends the reasoning streams for summary indexes 0 through 15 of this item.
        for (int i = 0; i < 16; ++i) emitter_.endReasoning(id + ":" + std::to_string(i));
      }
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
      const Json* r = obj(j, "response");
      if (r) {
        // Usage and finish reason are read only when the event carries a response; finish runs
        // either way.
        if (const Json* u = obj(*r, "usage")) mapUsage(*u, emitter_.usage());
        emitter_.setFinishReason(mapFinish(*r, emitter_.hasToolCalls()));
        if (type == "response.failed") {
          std::string msg = "Response failed";
          // Falls back to the generic text when the error has no message.
          if (const Json* err = obj(*r, "error")) msg = str(*err, "message").empty() ? msg : str(*err, "message");
          emitter_.error(msg, std::string(data));
        }
      }
      emitter_.finish();
    } else if (type == "error") {
      std::string msg = str(j, "message");
      // An error event reports the problem but does not call finish here.
      emitter_.error(msg.empty() ? "Stream error" : msg, std::string(data));
    }
  }

  // Entries stay for the whole stream and are never removed.
  std::map<std::string, std::string> callIds_;  // item id -> call id
};

class ResponsesProtocol : public Protocol {
 public:
  using Protocol::Protocol;
  ProviderKind kind() const override { return ProviderKind::OpenAI; }

  std::optional<std::string> missingKeyError() const override {
    if (config_.apiKey.value_or("").empty()) return "OpenAI API key is missing. Set the API key of this provider.";
    return std::nullopt;
  }

  std::string endpoint(bool) const override { return baseUrl() + "/responses"; }

  WireRequest build(const ModelRequest& req, bool stream) const override {
    WireRequest w;
    w.url = endpoint(stream);
    w.headers = defaultHeaders();
    w.headers.emplace_back("Content-Type", "application/json");
    w.headers.emplace_back("Authorization", "Bearer " + config_.apiKey.value_or(""));
    const std::string& model = config_.model;
    bool reasoning = isOpenAIReasoningModel(model);
    Json opts = optionsFor(req);
    std::string effort = opts.contains("reasoningEffort") && opts["reasoningEffort"].is_string()
                             ? opts["reasoningEffort"].get<std::string>()
                             : "";
    // Sampling fields go to non-reasoning models, or to reasoning models named gpt-5.1… or
    // gpt-5.2… with effort "none"; e.g. gpt-5.1 with effort "low" drops temperature and top_p.
    bool samplingAllowed =
        !reasoning || (effort == "none" && (startsWith(model, "gpt-5.1") || startsWith(model, "gpt-5.2")));

    Json body = Json::object();
    body["model"] = model;
    Json input = Json::array();
    if (req.system && !req.system->empty())
      input.push_back({{"role", reasoning ? "developer" : "system"}, {"content", *req.system}});
    for (const auto& m : req.messages) appendItems(input, m, reasoning);
    body["input"] = input;
    if (req.temperature && samplingAllowed) body["temperature"] = *req.temperature;
    if (req.topP && samplingAllowed) body["top_p"] = *req.topP;
    if (req.maxTokens) body["max_output_tokens"] = *req.maxTokens;
    // Effort is sent only to reasoning models, and only when an effort is set.
    if (reasoning && !effort.empty()) body["reasoning"] = {{"effort", effort}};
    if (!req.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : req.tools)
        tools.push_back({{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.inputSchema}});
      body["tools"] = tools;
    }
    if (req.schema && !stream)
      body["text"] = {{"format", {{"type", "json_schema"}, {"name", "response"}, {"schema", *req.schema}, {"strict", true}}}};
    if (stream) body["stream"] = true;
    w.body = std::move(body);
    return w;
  }

  static void appendItems(Json& input, const ModelMessage& m, bool reasoningModel) {
    if (m.role == "system") {
      input.push_back({{"role", reasoningModel ? "developer" : "system"}, {"content", wire::joinText(m)}});
    } else if (m.role == "user") {
      Json content = Json::array();
      for (const auto& p : m.parts) {
        if (p.type == ModelPart::Type::Text) content.push_back({{"type", "input_text"}, {"text", p.text}});
        if (p.type == ModelPart::Type::Image) {
          auto [media, data] = wire::splitDataUrl(p.text, p.mediaType);
          // A data URL is passed through as is; anything else is rebuilt as
          // data:<media>;base64,<data>.
          std::string url = p.text.rfind("data:", 0) == 0 ? p.text : "data:" + media + ";base64," + data;
          content.push_back({{"type", "input_image"}, {"image_url", url}});
        }
      }
      input.push_back({{"role", "user"}, {"content", content}});
    } else if (m.role == "assistant") {
      for (const auto& p : m.parts) {
        // Each text part becomes its own assistant message, and reasoning parts are not sent back.
        if (p.type == ModelPart::Type::Text)
          input.push_back({{"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", p.text}}})}});
        if (p.type == ModelPart::Type::ToolCall)
          input.push_back({{"type", "function_call"}, {"call_id", p.toolCallId}, {"name", p.toolName},
                           {"arguments", dumpJson(p.input)}});
      }
    } else if (m.role == "tool") {
      for (const auto& p : m.parts)
        if (p.type == ModelPart::Type::ToolResult)
          input.push_back({{"type", "function_call_output"}, {"call_id", p.toolCallId},
                           {"output", wire::toolOutputText(p.output)}});
    }
  }

  std::unique_ptr<StreamDecoder> decoder(EventSink sink) const override {
    return std::make_unique<ResponsesDecoder>(std::move(sink));
  }

  GenerateResult parse(const Json& body, bool structured) const override {
    GenerateResult r;
    r.response = body;
    const Json* output = obj(body, "output");
    // A body without an output array is treated as invalid.
    if (!output || !output->is_array()) throw ProtocolError("Invalid response: no output");
    for (const auto& item : *output) {
      std::string type = str(item, "type");
      if (type == "message") {
        if (const Json* content = obj(item, "content"); content && content->is_array())
          for (const auto& c : *content)
            if (str(c, "type") == "output_text") r.text += str(c, "text");
      } else if (type == "function_call") {
        StreamEvent ev;
        ev.type = StreamEvent::Type::ToolCall;
        ev.id = str(item, "call_id");
        ev.toolName = str(item, "name");
        // Arguments arrive as a string and are parsed into JSON here.
        ev.input = parseToolArguments(str(item, "arguments"));
        r.toolCalls.push_back(ev);
      } else if (type == "reasoning") {
        // Reasoning text comes only from the summary entries, joined together.
        if (const Json* s = obj(item, "summary"); s && s->is_array())
          for (const auto& part : *s) r.reasoning += str(part, "text");
      }
    }
    r.finishReason = mapFinish(body, !r.toolCalls.empty());
    if (const Json* u = obj(body, "usage")) mapUsage(*u, r.usage);
    wire::finishStructured(r, structured);
    return r;
  }
};

}  // namespace

std::unique_ptr<Protocol> makeResponsesProtocol(const ModelClientConfig& config) {
  return std::make_unique<ResponsesProtocol>(config);
}

}  // namespace zv::providers
