/*
 * Derives display and storage forms of chats and messages from their JSON. Message content may be
 * a string, an array whose strings are the text parts, or an object. previewView picks the text or
 * a fixed placeholder, and the preview functions cut it to 50 or 20 characters with
 * cutWithEllipsis. toChatSummary copies a chat's list fields, filling defaults.
 * eachNormalisedField fixes one field order and derives short and errorKey; normaliseMessage
 * builds a Json from it, and writeNormalisedMessage writes the same fields straight into text.
 */
#include "storage/records.hpp"

#include "storage/text.hpp"
#include "util/failure_keys.hpp"
#include "util/json_text.hpp"

namespace zv::storage {

namespace {
// contentPreview without copying the text (valid while `content` lives).
std::string_view previewView(const Json& content) {
  if (content.is_string()) return content.get_ref<const std::string&>();
  if (content.is_array()) {
    for (const auto& item : content) {
      // The first string part wins even when it is empty. An array with no string part gives the
      // multimedia placeholder.
      if (item.is_string()) return item.get_ref<const std::string&>();
    }
    return "[多媒体消息]";
  }
  if (content.is_object()) {
    auto type = content.find("type");
    // Only an object whose type is image gets its own placeholder; every other object or value
    // falls to the generic placeholder.
    if (type != content.end() && type->is_string() && *type == "image") return "[图片消息]";
  }
  return "[消息]";
}
}  // namespace

std::string contentPreview(const Json& content) { return std::string(previewView(content)); }

std::string generateShortText(const Json& content) { return cutWithEllipsis(previewView(content), 50); }

std::string displayShortText(const Json& content) {
  if (content.is_string()) return cutWithEllipsis(content.get_ref<const std::string&>(), 50);
  if (content.is_array()) {
    for (const auto& item : content) {
      // Unlike previewView, empty parts are skipped here, so ["", "hi"] shows hi.
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
        return cutWithEllipsis(item.get_ref<const std::string&>(), 50);
      }
    }
    return "[多媒体消息]";
  }
  // Objects and other values take contentPreview's placeholder, which is not cut.
  return contentPreview(content);
}

std::string chatPreview(const Json& content) { return cutWithEllipsis(previewView(content), 20); }

namespace {
// The value is copied as stored, null included, and an absent field stays absent.
void copyIf(const Json& from, Json& to, const char* field) {
  auto it = from.find(field);
  if (it != from.end()) to[field] = *it;
}
void copyOr(const Json& from, Json& to, const char* field, Json fallback) {
  auto it = from.find(field);
  // Null counts as missing here, so a stored null becomes the fallback.
  to[field] = (it != from.end() && !it->is_null()) ? *it : std::move(fallback);
}
}  // namespace

std::string firstQuestionText(const Json& content) {
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& item : content) {
      if (!item.is_string()) continue;
      // Each part gets a leading space so parts do not run together; the trim below removes the
      // first one.
      text += ' ';
      text += item.get_ref<const std::string&>();
    }
  }
  std::string flat;
  bool space = false;
  // Runs of spaces, tabs and line breaks collapse to one space before the cut, so "a\n\n  b" gives
  // "a b".
  for (char c : trimText(text)) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
  }
  return cutWithEllipsis(flat, 50);
}

std::string displayTitle(const Json& chat) {
  for (const char* field : {"short", "firstQuestion"}) {
    auto it = chat.find(field);
    // short wins over firstQuestion, a blank value is skipped, and when neither is usable the
    // title is empty.
    if (it != chat.end() && it->is_string() && !isBlank(it->get_ref<const std::string&>())) return it->get<std::string>();
  }
  return {};
}

Json toChatSummary(const Json& chat) {
  Json out = Json::object();
  copyIf(chat, out, "id");
  copyIf(chat, out, "short");
  out["title"] = displayTitle(chat);
  copyIf(chat, out, "time");
  copyOr(chat, out, "lastMsgPreview", "");
  copyIf(chat, out, "lastMsgTime");
  // messageCount, pinned and reasoningStrength are always present, with a default when they are
  // absent or null. The copyIf fields appear only when they are stored.
  copyOr(chat, out, "messageCount", 0);
  copyOr(chat, out, "pinned", false);
  for (const char* f : {"systemPrompt", "historyMsgCount", "temperature", "maxTokens", "topP", "frequencyPenalty",
                        "model", "provider", "memoryTable"}) {
    copyIf(chat, out, f);
  }
  copyOr(chat, out, "reasoningStrength", "default");
  return out;
}

namespace {
// The fields of a normalised message in order, each handed over as it is stored (only
// `short` and `errorKey` may be made here). The one rule for both forms below.
template <class Field>
void eachNormalisedField(const Json& m, Field&& field) {
  auto pass = [&](const char* name) {
    auto it = m.find(name);
    if (it != m.end()) field(name, *it);
  };
  pass("id");
  pass("content");
  auto shortIt = m.find("short");
  // An empty or non-string short is replaced by one derived from content. Missing content gives a
  // null Json, which displayShortText maps to contentPreview's generic placeholder.
  if (shortIt != m.end() && shortIt->is_string() && !shortIt->get_ref<const std::string&>().empty()) {
    field("short", *shortIt);
  } else {
    field("short", Json(displayShortText(m.value("content", Json()))));
  }
  for (const char* f : {"role", "model", "provider", "status", "timestamp", "thinkContent", "usage", "raw",
                        "messages", "toolInvocation", "version", "stopped"}) {
    pass(f);
  }
  auto status = m.find("status");
  // errorMsg and errorKey are carried over only when status is error; with any other status they
  // are dropped.
  if (status != m.end() && status->is_string() && *status == "error") {
    pass("errorMsg");
    auto key = m.find("errorKey");
    if (key != m.end()) {
      field("errorKey", *key);
      // A stored errorKey is passed on as it is, whatever its type, and no catalogue code is
      // looked up.
      return;
    }
    // Otherwise the core's own failure texts get their catalogue code, as failure records do.
    auto error = m.find("errorMsg");
    if (error != m.end() && error->is_string())
      if (const char* code = failureKeyFor(error->get_ref<const std::string&>())) field("errorKey", Json(code));
  }
}
}  // namespace

Json normaliseMessage(const Json& m) {
  Json out = Json::object();
  eachNormalisedField(m, [&](const char* name, const Json& value) { out[name] = value; });
  return out;
}

void writeNormalisedMessage(const Json& m, std::string& out) {
  out += '{';
  bool first = true;
  eachNormalisedField(m, [&](const char* name, const Json& value) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;  // our own field names: nothing to escape
    out += "\":";
    appendJson(out, value);
  });
  out += '}';
}

double chatSortTime(const Json& chat) {
  auto last = chat.find("lastMsgTime");
  // A numeric lastMsgTime wins. If lastMsgTime is present but neither numeric nor null, the result
  // is 0 and time is not consulted.
  if (last != chat.end() && last->is_number()) return last->get<double>();
  if (last != chat.end() && !last->is_null()) return 0;
  auto time = chat.find("time");
  if (time != chat.end() && time->is_number()) return time->get<double>();
  // A chat with no usable time sorts as 0.
  return 0;
}

bool isActiveMessageStatus(std::string_view status) {
  // Only these three statuses count as in progress; any other status, including an empty one, does
  // not.
  return status == "waiting" || status == "thinking" || status == "generating";
}

}  // namespace zv::storage
