/*
 * Turns a chat, the settings and the provider records into what one model request needs.
 * resolveRunConfig picks the provider, model, key, address and sampling options with per-field
 * fallbacks, and applyRunOptions copies them onto a request. buildModelHistory converts stored
 * messages into model messages: each assistant message gains tool-call parts for the stored tool
 * messages right after it, and those tool messages become tool-result messages. limitHistory trims
 * the history beforehand without splitting such a group. composeSystemText stacks the system
 * pieces, checkModelSelection names the first reason a chat cannot be sent, and the JSON pair
 * converts model messages to and from stored form.
 */
#include "engine/request_assembly.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/memory_state.hpp"
#include "engine/message_model.hpp"
#include "providers/provider_registry.hpp"
#include "storage/message_record.hpp"
#include "storage/text.hpp"
#include "tools/tool_definition.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"

namespace zv::engine {

using providers::ModelMessage;
using providers::ModelPart;
using storage::isBlank;
using storage::trimText;

namespace {

const log::Logger& sendLog() {
  static const log::Logger logger("send");
  return logger;
}

// Only a JSON number counts; a missing field, null or a numeric string gives nullopt, so a stored
// 0 is kept as a value.
std::optional<double> number(const Json& record, const char* field) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(field);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Only empty texts are skipped, so a whitespace-only value still wins.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (!v.empty()) return v;
  return {};
}

// Whitespace-only values count as absent, so they fall through to the next source.
std::optional<std::string> nonBlankTrimmed(const std::optional<std::string>& v) {
  if (!v || isBlank(*v)) return std::nullopt;
  return trimText(*v);
}

// The value a model reads from a typed tool output.
Json modelFacingOutput(const Json& typed) {
  // A record with both type and value hands over only its value; e.g. {type: "text", value: "ok"}
  // reads as "ok".
  if (typed.is_object() && typed.contains("type") && typed.contains("value")) return typed["value"];
  return typed;
}

std::optional<std::string> readFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<ModelPart> imagePart(const Json& item, const ImageLookup& images) {
  try {
    // Any throw here, whether from the id, the lookup or the encoding, is logged below and yields
    // nullopt.
    const auto id = item["imageId"].get<std::int64_t>();
    auto stored = images ? images(id) : std::nullopt;
    if (!stored) return std::nullopt;
    // The item's own mimeType wins, then the stored one, then PNG.
    std::string media = firstNonEmpty({fieldText(item, "mimeType"), stored->mimeType, "image/png"});
    // A stored file is tried first; if it cannot be opened, the stored bytes are tried next.
    if (stored->filePath) {
      std::string error;
      if (auto bytes = readFile(*stored->filePath, error))
        return ModelPart::makeImage("data:" + media + ";base64," + storage::base64Encode(*bytes), media);
      sendLog().warn("从文件系统读取图片失败，尝试使用 Blob:", error);
    }
    if (stored->bytes) {
      // The data URL uses the stored MIME type when there is one, while the part's media type
      // stays the resolved one.
      std::string inlineMedia = stored->mimeType.empty() ? media : stored->mimeType;
      return ModelPart::makeImage("data:" + inlineMedia + ";base64," + storage::base64Encode(*stored->bytes), media);
    }
    sendLog().warn("图片无有效数据:", id);
  } catch (const std::exception& e) {
    sendLog().warn("图片转换失败:", e);
  }
  return std::nullopt;
}

}  // namespace

// Only string fields are taken; a field of another type stays nullopt, as if absent.
ProviderOverride ProviderOverride::fromJson(const Json& v) {
  ProviderOverride o;
  auto take = [&](const char* field, std::optional<std::string>& out) {
    if (v.is_object() && v.contains(field) && v[field].is_string()) out = v[field].get<std::string>();
  };
  take("provider", o.provider);
  take("model", o.model);
  take("apiKey", o.apiKey);
  take("baseURL", o.baseURL);
  return o;
}

RunConfig resolveRunConfig(const Json& chat, const Json& settings, const ProviderLookup& lookup,
                           const ProviderOverride* override) {
  RunConfig run;
  auto& c = run.config;
  // Each field falls back in order: the override, the chat, the settings' current selection, then
  // the built-in default. An empty text counts as unset at every level.
  c.provider = firstNonEmpty({override && override->provider ? *override->provider : "", fieldText(chat, "provider"),
                              fieldText(settings, "currentProvider"), kDefaultProvider});
  c.model = firstNonEmpty({override && override->model ? *override->model : "", fieldText(chat, "model"),
                           fieldText(settings, "currentModel"), kDefaultModel});

  // The record belongs to the resolved provider, so overriding the provider also changes where the
  // key and address come from.
  std::optional<providers::ProviderRecord> record = lookup ? lookup(c.provider) : std::nullopt;
  // The override's key and address win when non-blank; a blank override value falls through to the
  // record.
  c.apiKey = override ? nonBlankTrimmed(override->apiKey) : std::nullopt;
  if (!c.apiKey && record) c.apiKey = nonBlankTrimmed(record->apiKey);
  c.baseURL = override ? nonBlankTrimmed(override->baseURL) : std::nullopt;
  if (!c.baseURL && record) c.baseURL = providers::getEffectiveBaseUrl(&*record);

  // A stored 0 counts: only absent or null falls through.
  c.temperature = number(chat, "temperature");
  if (!c.temperature) c.temperature = number(settings, "defaultModelTemperature");
  if (!c.temperature) c.temperature = kDefaultTemperature;
  auto maxTokens = number(chat, "maxTokens");
  if (!maxTokens) maxTokens = number(settings, "defaultModelMaxTokens");
  // The token limit is truncated to a whole number; e.g. 1024.9 becomes 1024.
  c.maxTokens = maxTokens ? static_cast<long>(*maxTokens) : kDefaultMaxTokens;
  // topP and frequencyPenalty come only from the chat and stay unset otherwise.
  c.topP = number(chat, "topP");
  c.frequencyPenalty = number(chat, "frequencyPenalty");
  c.reasoningStrength = firstNonEmpty({fieldText(chat, "reasoningStrength"), "default"});

  std::string prompt = trimText(fieldText(chat, "systemPrompt"));
  // A blank prompt leaves systemPrompt unset.
  if (!prompt.empty()) run.systemPrompt = prompt;
  return run;
}

void applyRunOptions(const providers::ModelClientConfig& c, providers::ModelRequest& request) {
  request.temperature = c.temperature;
  request.maxTokens = c.maxTokens;
  request.topP = c.topP;
  request.frequencyPenalty = c.frequencyPenalty;
  // providerOptions is reset on every call, so options from earlier calls never linger on the
  // request.
  request.providerOptions = Json::object();
  if (c.reasoningStrength != "default" && !c.reasoningStrength.empty())
    request.providerOptions[c.provider] = Json{{"reasoningEffort", c.reasoningStrength}};
}

ModelMessage messageToModelInput(const Json& message, const ImageLookup& images) {
  const std::string role = fieldText(message, "role");
  // Tool messages have no model input of their own; buildModelHistory filters them out before
  // calling this.
  if (role == "tool") throw std::invalid_argument("Tool messages cannot be converted to UI messages.");
  ModelMessage out;
  // Any role other than assistant is sent as user.
  out.role = role == "assistant" ? "assistant" : "user";
  Json content = message.is_object() && message.contains("content") ? message["content"] : Json();
  // A single value is wrapped, so a text, one image item or a list all go through the same loop.
  // Absent content becomes [null] and is skipped.
  Json items = content.is_array() ? content : Json::array({content});
  for (const auto& item : items) {
    if (item.is_string()) {
      if (!isBlank(item.get<std::string>())) out.parts.push_back(ModelPart::makeText(item.get<std::string>()));
    } else if (isSendableImage(item)) {
      auto part = imagePart(item, images);
      out.parts.push_back(part ? std::move(*part) : ModelPart::makeText("[图片]"));
    } else if (isImageItem(item)) {
      out.parts.push_back(ModelPart::makeText("[图片]"));
    } else if (!item.is_null()) {
      out.parts.push_back(ModelPart::makeText(valueAsText(item)));
    }
  }
  std::string think = fieldText(message, "thinkContent");
  // Stored reasoning is appended after the content parts.
  if (!think.empty()) out.parts.push_back(ModelPart::makeReasoning(think));
  // A message with nothing to send keeps one empty text part rather than none.
  if (out.parts.empty()) out.parts.push_back(ModelPart::makeText(""));
  return out;
}

namespace {

// The model saw tool-set keys; stored display names use "mcp:" and would be refused
// by services that only accept [A-Za-z0-9_-] names.
std::string modelToolName(const std::string& displayName) { return tools::mcpToolSetKey(displayName); }

// The tool call a stored tool message records, if it has one.
std::optional<storage::ToolInvocation> invocationOf(const Json& stored) {
  auto it = stored.find("toolInvocation");
  if (it == stored.end() || !it->is_object()) return std::nullopt;
  // A record that does not decode is treated as no call.
  auto decoded = storage::decodeToolInvocation(*it);
  if (!decoded) return std::nullopt;
  return std::move(decoded.value());
}

std::optional<ModelMessage> toolMessageFor(const Json& stored) {
  // A stored model tool message wins; the first entry with role tool that parses is used as is.
  if (auto it = stored.find("messages"); it != stored.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (fieldText(m, "role") != "tool") continue;
      if (auto mm = modelMessageFromJson(m)) return mm;
    }
  }
  auto inv = invocationOf(stored);
  if (!inv) return std::nullopt;
  // Without a stored message, the result is rebuilt from the invocation's output, or else the
  // message content, which is typed and then reduced to the value the model reads.
  Json output = !inv->output.is_null() ? inv->output : (stored.contains("content") ? stored["content"] : Json());
  ModelMessage m;
  m.role = "tool";
  m.parts.push_back(
      ModelPart::makeToolResult(inv->toolCallId, modelToolName(inv->toolName), modelFacingOutput(toToolOutput(output))));
  return m;
}

}  // namespace

std::vector<ModelMessage> buildModelHistory(const std::vector<Json>& messages, const ImageLookup& images) {
  std::vector<ModelMessage> converted;
  // All non-tool messages are converted first, in order. The second pass takes them by cursor, so
  // the conversions line up one to one with the non-tool messages.
  for (const auto& m : messages)
    if (fieldText(m, "role") != "tool") converted.push_back(messageToModelInput(m, images));

  std::vector<ModelMessage> out;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (fieldText(m, "role") == "tool") {
      if (auto tm = toolMessageFor(m)) out.push_back(std::move(*tm));
      continue;
    }
    if (cursor >= converted.size()) continue;
    ModelMessage mm = std::move(converted[cursor++]);
    if (mm.role == "assistant") {
      std::vector<ModelPart> calls;
      // Calls are gathered from the unbroken run of tool messages right after this assistant
      // message, so the history shows each call before its result. A tool message without a
      // decodable invocation adds no call.
      for (std::size_t j = i + 1; j < messages.size() && fieldText(messages[j], "role") == "tool"; ++j) {
        auto inv = invocationOf(messages[j]);
        if (!inv) continue;
        // A missing input is sent as an empty object.
        Json input = inv->input.is_null() ? Json::object() : inv->input;
        calls.push_back(ModelPart::makeToolCall(inv->toolCallId, modelToolName(inv->toolName), input));
      }
      if (!calls.empty()) {
        // Empty text parts carry nothing next to a tool call, and some services refuse them.
        std::erase_if(mm.parts, [](const ModelPart& p) { return p.type == ModelPart::Type::Text && p.text.empty(); });
        for (auto& c : calls) mm.parts.push_back(std::move(c));
      }
    }
    out.push_back(std::move(mm));
  }
  return out;
}

std::vector<Json> limitHistory(const std::vector<Json>& messages, std::int64_t count) {
  // A count of zero or less means no limit.
  if (count <= 0 || messages.size() <= static_cast<std::size_t>(count)) return messages;
  std::size_t start = messages.size() - static_cast<std::size_t>(count);
  while (start > 0 && fieldText(messages[start], "role") == "tool") --start;
  return std::vector<Json>(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
}

std::optional<std::string> joinSystemPieces(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Both sides are trimmed and blanks drop out; two pieces are joined by an empty line, and two
  // blanks give nullopt.
  std::string x = a ? trimText(*a) : std::string();
  std::string y = b ? trimText(*b) : std::string();
  if (!x.empty() && !y.empty()) return x + "\n\n" + y;
  if (!x.empty()) return x;
  if (!y.empty()) return y;
  return std::nullopt;
}

std::string knowledgeBaseNotice(const std::string& path) {
  std::string p = path;
  // Backslashes become slashes and trailing slashes are dropped, so both "C:\kb\notes\" and
  // "/kb/notes" name the folder "notes".
  for (auto& ch : p)
    if (ch == '\\') ch = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::string tail =
      "可使用 knowledgeBase_list、knowledgeBase_read、knowledgeBase_search 工具列出、读取或搜索该目录中的内容。";
  // A path with no name left, such as "/", gets the notice without a folder name.
  if (name.empty()) return "当前会话已关联本地知识库文件夹。" + tail;
  return "当前会话已关联名为 \"" + name + "\" 的本地知识库文件夹。" + tail;
}

std::optional<std::string> composeSystemText(const std::optional<std::string>& systemPrompt,
                                             const std::optional<std::string>& memory,
                                             const std::optional<std::string>& knowledgeBasePath,
                                             const Json& memoryTable, const std::string& userText) {
  // Pieces are stacked in a fixed order: the prompt, the memory under its preamble, the
  // knowledge-base notice, then the matching memory-table entries in table order.
  std::optional<std::string> out = joinSystemPieces(systemPrompt, std::nullopt);
  if (memory && !isBlank(*memory)) out = joinSystemPieces(out, std::string(kMemoryPreamble) + "\n" + *memory);
  if (knowledgeBasePath && !knowledgeBasePath->empty())
    out = joinSystemPieces(out, knowledgeBaseNotice(*knowledgeBasePath));
  if (memoryTable.is_array()) {
    const std::string haystack = storage::toLowerText(userText);
    for (const auto& entry : memoryTable) {
      std::string keyword = trimText(fieldText(entry, "keyword"));
      std::string content = fieldText(entry, "content");
      if (keyword.empty() || isBlank(content)) continue;
      if (haystack.find(storage::toLowerText(keyword)) == std::string::npos) continue;
      out = joinSystemPieces(out, content);
    }
  }
  return out;
}

ModelSelection checkModelSelection(const Json* chat, const Json& settings, const ProviderLookup& lookup) {
  ModelSelection sel;
  auto fail = [&sel](std::string reason, std::string error) {
    sel.reason = std::move(reason);
    sel.error = std::move(error);
    return sel;
  };
  // Without a chat, only the settings' selection counts and both parts must be set. With a chat,
  // the defaults fill any gap, so noModel cannot arise.
  if (!chat) {
    sel.model = fieldText(settings, "currentModel");
    sel.provider = fieldText(settings, "currentProvider");
    if (sel.model.empty() || sel.provider.empty()) return fail("noModel", "请先前往设置页面配置 AI 模型和服务商。");
  } else {
    sel.model = firstNonEmpty({fieldText(*chat, "model"), fieldText(settings, "currentModel"), kDefaultModel});
    sel.provider = firstNonEmpty({fieldText(*chat, "provider"), fieldText(settings, "currentProvider"), kDefaultProvider});
  }
  // Checks stop at the first failure, in this order: record found, active, key, base address, any
  // selected models, then the chosen model among them. reason holds the code and error the text.
  auto record = lookup ? lookup(sel.provider) : std::nullopt;
  if (!record) return fail("noProvider", "未找到指定的 AI 服务商。请前往设置页面配置 API。");
  // providerName is filled as soon as the record exists, so it is present in the later failures
  // too.
  sel.providerName = record->displayName;
  const std::string named = "AI 服务商「" + record->displayName;
  if (!record->isActive) return fail("providerInactive", named + "」未启用。请前往设置页面启用。");
  if (isBlank(record->apiKey)) return fail("noApiKey", named + "」缺少 API Key。请前往设置页面配置。");
  if (!providers::getEffectiveBaseUrl(&*record)) return fail("noBaseUrl", named + "」缺少 Base URL。请前往设置页面配置。");
  if (record->selectedModels.empty()) return fail("noModels", named + "」没有可用的模型。请前往设置页面配置模型。");
  if (std::find(record->selectedModels.begin(), record->selectedModels.end(), sel.model) == record->selectedModels.end())
    return fail("modelUnavailable",
                "模型「" + sel.model + "」在服务商「" + record->displayName + "」中不可用。请前往设置页面选择其他模型。");
  sel.success = true;
  return sel;
}

Json modelMessageToJson(const ModelMessage& m) {
  // Each part becomes a typed record; an image is stored as a file part whose url holds the data
  // URL.
  Json content = Json::array();
  for (const auto& p : m.parts) {
    switch (p.type) {
      case ModelPart::Type::Text: content.push_back({{"type", "text"}, {"text", p.text}}); break;
      case ModelPart::Type::Reasoning: content.push_back({{"type", "reasoning"}, {"text", p.text}}); break;
      case ModelPart::Type::Image:
        content.push_back({{"type", "file"}, {"mediaType", p.mediaType}, {"url", p.text}});
        break;
      case ModelPart::Type::ToolCall: {
        Json call = {{"type", "tool-call"}, {"toolCallId", p.toolCallId}, {"toolName", p.toolName}, {"input", p.input}};
        // Provider options are written with a call only when set.
        if (!p.providerOptions.is_null()) call["providerOptions"] = p.providerOptions;
        content.push_back(std::move(call));
        break;
      }
      case ModelPart::Type::ToolResult:
        content.push_back(
            {{"type", "tool-result"}, {"toolCallId", p.toolCallId}, {"toolName", p.toolName}, {"output", p.output}});
        break;
    }
  }
  return Json{{"role", m.role}, {"content", std::move(content)}};
}

std::optional<ModelMessage> modelMessageFromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ModelMessage m;
  m.role = fieldText(v, "role");
  // A record without a role is rejected. One without content, or with content that is neither text
  // nor list, yields a message with no parts.
  if (m.role.empty()) return std::nullopt;
  auto it = v.find("content");
  if (it == v.end()) return m;
  if (it->is_string()) {
    m.parts.push_back(ModelPart::makeText(it->get<std::string>()));
    return m;
  }
  if (!it->is_array()) return m;
  for (const auto& p : *it) {
    std::string type = fieldText(p, "type");
    // Parts of unknown type are dropped.
    if (type == "text") m.parts.push_back(ModelPart::makeText(fieldText(p, "text")));
    else if (type == "reasoning") m.parts.push_back(ModelPart::makeReasoning(fieldText(p, "text")));
    else if (type == "file") m.parts.push_back(ModelPart::makeImage(fieldText(p, "url"), fieldText(p, "mediaType")));
    else if (type == "tool-call") {
      // Tool names pass through modelToolName on reading, so stored display names become the keys
      // the model saw. A missing input becomes an empty object, and a missing output becomes null
      // before it is reduced to its value.
      m.parts.push_back(ModelPart::makeToolCall(fieldText(p, "toolCallId"), modelToolName(fieldText(p, "toolName")),
                                                p.contains("input") ? p["input"] : Json::object()));
      if (p.contains("providerOptions")) m.parts.back().providerOptions = p["providerOptions"];
    }
    else if (type == "tool-result")
      m.parts.push_back(ModelPart::makeToolResult(fieldText(p, "toolCallId"), modelToolName(fieldText(p, "toolName")),
                                                  modelFacingOutput(p.contains("output") ? p["output"] : Json())));
  }
  return m;
}

}  // namespace zv::engine
