// Anthropic Messages API.
#include <algorithm>

#include "providers/model_protocol.hpp"
#include "providers/sse_json_decoder.hpp"

namespace zv::providers {

namespace {

using wire::num;
using wire::obj;
using wire::str;

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The family's output maximum, and whether the id matched a named family.
std::pair<long, bool> familyMaxTokens(std::string_view id) {
  // The 4-5 ids must be tested before the broader "claude-sonnet-4-" and "claude-opus-4-"
  // substrings, which also match them; "claude-opus-4-5" would otherwise get 32000 instead of
  // 64000.
  if (contains(id, "claude-sonnet-4-5") || contains(id, "claude-opus-4-5") || contains(id, "claude-haiku-4-5"))
    return {64000, true};
  if (contains(id, "claude-opus-4-1")) return {32000, true};
  if (contains(id, "claude-sonnet-4-") || contains(id, "claude-3-7-sonnet")) return {64000, true};
  if (contains(id, "claude-opus-4-")) return {32000, true};
  if (contains(id, "claude-3-5-haiku")) return {8192, true};
  if (contains(id, "claude-3-haiku")) return {4096, true};
  // An unrecognised id gets 4096 with known=false, which build uses to let a requested maximum
  // through without a cap.
  return {4096, false};
}

// Families that take a JSON output format natively; the others get a forced tool.
bool supportsOutputFormat(std::string_view id) {
  // For these ids build sends output_format; every other model receives the schema as a forced
  // "json" tool.
  return contains(id, "claude-sonnet-4-5") || contains(id, "claude-opus-4-1") || contains(id, "claude-opus-4-5") ||
         contains(id, "claude-haiku-4-5");
}

// Maps the service's stop_reason to the shared finish names; an empty or unknown reason becomes
// "other".
std::string mapFinish(const std::string& r) {
  if (r == "end_turn" || r == "stop_sequence") return "stop";
  if (r == "max_tokens" || r == "model_context_window_exceeded") return "length";
  if (r == "tool_use") return "tool-calls";
  if (r == "refusal") return "content-filter";
  return "other";
}

// With merge the new keys overwrite those already stored in raw, so counts sent only in
// message_start survive a later message_delta that carries just part of them; every field is then
// recomputed from the combined object.
void mapUsage(const Json& u, ModelUsage& usage, bool merge) {
  if (!u.is_object()) return;
  if (merge && usage.raw.is_object()) {
    for (auto it = u.begin(); it != u.end(); ++it) usage.raw[it.key()] = *it;
  } else {
    usage.raw = u;
  }
  const Json& all = usage.raw;
  auto in = num(all, "input_tokens");
  auto write = num(all, "cache_creation_input_tokens");
  auto read = num(all, "cache_read_input_tokens");
  usage.noCacheTokens = in;
  usage.cacheWriteTokens = write;
  usage.cacheReadTokens = read;
  // input_tokens is taken as the uncached part, so total input is the sum: 10 uncached + 200
  // written + 3000 read gives 3210. Input stays unset when all three are missing.
  if (in || write || read) usage.inputTokens = in.value_or(0) + write.value_or(0) + read.value_or(0);
  usage.outputTokens = num(all, "output_tokens");
}

class AnthropicDecoder : public SseJsonDecoder {
 public:
  AnthropicDecoder(EventSink sink, bool jsonTool) : SseJsonDecoder(std::move(sink)), jsonTool_(jsonTool) {}

 private:
  void onObject(const Json& j, std::string_view data) override {
    std::string type = str(j, "type");
    // Blocks are keyed by their index as a string, "0" when absent; the same key names the text
    // and reasoning segments sent to the emitter.
    std::string index = std::to_string(num(j, "index").value_or(0));
    if (type == "message_start") {
      if (const Json* m = obj(j, "message")) {
        emitter_.metadata(str(*m, "id"), str(*m, "model"));
        if (const Json* u = obj(*m, "usage")) mapUsage(*u, emitter_.usage(), false);
      }
    } else if (type == "content_block_start") {
      const Json* block = obj(j, "content_block");
      if (block && str(*block, "type") == "tool_use") {
        std::string id = str(*block, "id");
        // Only tool_use blocks are recorded, so later argument deltas and the stop event can find
        // the call id from the block index.
        blocks_[index] = id;
        emitter_.toolStart(id, str(*block, "name"));
      }
    } else if (type == "content_block_delta") {
      const Json* d = obj(j, "delta");
      if (!d) return;
      std::string dt = str(*d, "type");
      if (dt == "text_delta") emitter_.text(index, str(*d, "text"));
      else if (dt == "thinking_delta") emitter_.reasoning(index, str(*d, "thinking"));
      else if (dt == "input_json_delta") {
        auto it = blocks_.find(index);
        // Argument fragments for an index with no recorded tool block are dropped.
        if (it != blocks_.end()) emitter_.toolDelta(it->second, str(*d, "partial_json"));
      }
    } else if (type == "content_block_stop") {
      if (auto it = blocks_.find(index); it != blocks_.end()) {
        emitter_.toolEnd(it->second);
        blocks_.erase(it);
      } else {
        // Only tool blocks are tracked, so a finished non-tool block closes both a text and a
        // reasoning segment under its index.
        emitter_.endText(index);
        emitter_.endReasoning(index);
      }
    } else if (type == "message_delta") {
      // Only a string stop_reason sets the finish reason; a missing or null one leaves it as it
      // was.
      if (const Json* d = obj(j, "delta"); d && (*d)["stop_reason"].is_string())
        emitter_.setFinishReason(mapFinish((*d)["stop_reason"].get<std::string>()));
      if (const Json* u = obj(j, "usage")) mapUsage(*u, emitter_.usage(), true);
    } else if (type == "message_stop") {
      // The finish event is sent only on message_stop, after the usage from message_delta has been
      // merged.
      emitter_.finish();
    } else if (type == "error") {
      std::string msg;
      if (const Json* err = obj(j, "error")) msg = str(*err, "message");
      // The raw chunk text travels with the error as its body.
      emitter_.error(msg.empty() ? "Stream error" : msg, std::string(data));
    }
  }

  bool jsonTool_;
  std::map<std::string, std::string> blocks_;  // block index -> tool call id
};

class AnthropicProtocol : public Protocol {
 public:
  using Protocol::Protocol;
  ProviderKind kind() const override { return ProviderKind::Anthropic; }

  std::optional<std::string> missingKeyError() const override {
    // value_or("") treats an absent key and an empty key alike as missing.
    if (config_.apiKey.value_or("").empty()) return "Anthropic API key is missing. Set the API key of this provider.";
    return std::nullopt;
  }

  std::string endpoint(bool) const override { return baseUrl() + "/messages"; }

  WireRequest build(const ModelRequest& req, bool stream) const override {
    WireRequest w;
    w.url = endpoint(stream);
    w.headers = defaultHeaders();
    w.headers.emplace_back("Content-Type", "application/json");
    w.headers.emplace_back("x-api-key", config_.apiKey.value_or(""));
    w.headers.emplace_back("anthropic-version", "2023-06-01");
    std::vector<std::string> betas;
    // The tool-streaming beta goes only on streams; the structured-output beta is added only when
    // the native format is used, which needs a non-streamed call.
    if (stream) betas.push_back("fine-grained-tool-streaming-2025-05-14");
    bool nativeFormat = req.schema && !stream && supportsOutputFormat(config_.model);
    if (nativeFormat) betas.push_back("structured-outputs-2025-11-13");
    if (!betas.empty()) {
      std::string joined;
      // The betas are joined with commas, e.g. both flags give "a,b" with no spaces.
      for (const auto& b : betas) joined += (joined.empty() ? "" : ",") + b;
      w.headers.emplace_back("anthropic-beta", joined);
    }

    Json body = Json::object();
    body["model"] = config_.model;
    auto [maxTokens, known] = familyMaxTokens(config_.model);
    long mt = maxTokens;
    // For a known family the request is capped: 100000 asked on a sonnet-4-5 id sends 64000. For
    // an unknown id, 100000 is sent as is. With no request the family value, or 4096, is sent.
    if (req.maxTokens) mt = known ? std::min(*req.maxTokens, maxTokens) : *req.maxTokens;
    body["max_tokens"] = mt;

    std::string system = req.system.value_or("");
    // Messages with the system role are appended to req.system, each after a blank line, and
    // messages() leaves them out of the turn list.
    for (const auto& m : req.messages)
      if (m.role == "system") system += (system.empty() ? "" : "\n\n") + wire::joinText(m);
    if (!system.empty()) body["system"] = system;
    body["messages"] = messages(req);
    // Temperature is clamped to 0..1, so 1.5 is sent as 1.0.
    if (req.temperature) body["temperature"] = std::clamp(*req.temperature, 0.0, 1.0);
    // top_p is sent only when no temperature is given.
    if (req.topP && !req.temperature) body["top_p"] = *req.topP;
    Json tools = Json::array();
    for (const auto& t : req.tools)
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.inputSchema}});
    // Structured output applies only to non-streamed calls. Native models get output_format. The
    // others get a "json" tool that the model is forced to call, and parse reads the object back
    // from that tool's input.
    if (req.schema && !stream) {
      if (nativeFormat) {
        body["output_format"] = {{"type", "json_schema"}, {"schema", *req.schema}};
      } else {
        tools.push_back({{"name", "json"}, {"description", "Respond with a JSON object."}, {"input_schema", *req.schema}});
        body["tool_choice"] = {{"type", "tool"}, {"name", "json"}};
      }
    }
    if (!tools.empty()) body["tools"] = tools;
    if (stream) body["stream"] = true;
    w.body = std::move(body);
    return w;
  }

  static Json messages(const ModelRequest& req) {
    Json out = Json::array();
    auto push = [&](const std::string& role, Json blocks) {
      // A message with no usable parts adds no turn at all.
      if (blocks.empty()) return;
      // Turns must alternate: merge a turn into the previous one of the same role.
      if (!out.empty() && out.back()["role"] == role) {
        for (auto& b : blocks) out.back()["content"].push_back(std::move(b));
      } else {
        out.push_back({{"role", role}, {"content", std::move(blocks)}});
      }
    };
    for (const auto& m : req.messages) {
      Json blocks = Json::array();
      if (m.role == "user") {
        for (const auto& p : m.parts) {
          if (p.type == ModelPart::Type::Text) blocks.push_back({{"type", "text"}, {"text", p.text}});
          if (p.type == ModelPart::Type::Image) {
            // An image becomes a base64 source built from the data URL split into its media type
            // and payload.
            auto [media, data] = wire::splitDataUrl(p.text, p.mediaType);
            blocks.push_back({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}});
          }
        }
        push("user", std::move(blocks));
      } else if (m.role == "assistant") {
        for (const auto& p : m.parts) {
          // Empty assistant text parts are skipped, and reasoning parts are not sent back.
          if (p.type == ModelPart::Type::Text && !p.text.empty()) blocks.push_back({{"type", "text"}, {"text", p.text}});
          if (p.type == ModelPart::Type::ToolCall)
            blocks.push_back({{"type", "tool_use"}, {"id", p.toolCallId}, {"name", p.toolName},
                              {"input", p.input.is_object() ? p.input : Json::object()}});
        }
        push("assistant", std::move(blocks));
      } else if (m.role == "tool") {
        for (const auto& p : m.parts)
          if (p.type == ModelPart::Type::ToolResult)
            blocks.push_back({{"type", "tool_result"}, {"tool_use_id", p.toolCallId},
                              {"content", wire::toolOutputText(p.output)}});
        // Tool results travel as a user turn, so push merges them with an adjacent user message.
        push("user", std::move(blocks));
      }
    }
    return out;
  }

  std::unique_ptr<StreamDecoder> decoder(EventSink sink) const override {
    return std::make_unique<AnthropicDecoder>(std::move(sink), false);
  }

  GenerateResult parse(const Json& body, bool structured) const override {
    GenerateResult r;
    r.response = body;
    const Json* content = obj(body, "content");
    // A body without a content array is rejected with ProtocolError rather than returning an empty
    // result.
    if (!content || !content->is_array()) throw ProtocolError("Invalid response: no content");
    for (const auto& b : *content) {
      std::string type = str(b, "type");
      if (type == "text") r.text += str(b, "text");
      if (type == "thinking") r.reasoning += str(b, "thinking");
      if (type == "tool_use") {
        // In structured mode the "json" tool's input becomes the result object and is not reported
        // as a tool call.
        if (structured && str(b, "name") == "json") {
          r.object = b.contains("input") ? b["input"] : Json::object();
          continue;
        }
        StreamEvent ev;
        ev.type = StreamEvent::Type::ToolCall;
        ev.id = str(b, "id");
        ev.toolName = str(b, "name");
        ev.input = b.contains("input") ? b["input"] : Json::object();
        r.toolCalls.push_back(ev);
      }
    }
    r.finishReason = mapFinish(str(body, "stop_reason"));
    // The forced tool makes the service stop with tool_use; once the object is found, the call is
    // reported as an ordinary stop.
    if (structured && r.object && r.finishReason == "tool-calls") r.finishReason = "stop";
    if (const Json* u = obj(body, "usage")) mapUsage(*u, r.usage, false);
    wire::finishStructured(r, structured);
    return r;
  }
};

}  // namespace

std::unique_ptr<Protocol> makeAnthropicProtocol(const ModelClientConfig& config) {
  return std::make_unique<AnthropicProtocol>(config);
}

}  // namespace zv::providers
