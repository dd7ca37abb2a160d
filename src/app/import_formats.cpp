/*
 * Reads an import file, either zip or JSON, and turns it into an ImportSet of chats or provider
 * records, or into a coded problem. parseImportFile checks sizes, pulls conversations.json out of
 * a zip and hands the text to parseImportText. That function sends a top-level array to
 * ConversationStream and otherwise parses one tree, dispatching on meta.type to parseHistory or
 * parseProviders, or to parseChatgpt for a single conversation object. The ChatGPT path walks each
 * conversation's node mapping from the shown leaf up to the root and keeps only user and assistant
 * text. The parsers count what they drop in the set's left-out counters, and each chat's message
 * times are finished by orderTimes.
 */
#include "app/import_formats.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/zip_entry.hpp"
#include "storage/text.hpp"
#include "util/json_depth.hpp"

namespace zv::app {

namespace {

// Lookups by node id in large ChatGPT mappings: the sorted map form is the right one here.
using Doc = nlohmann::json;

// Times past this (the year 2100) or before the epoch are not real message times.
constexpr double kLatestMs = 4102444800000.0;
constexpr std::size_t kMaxKeyLength = 200;
// Longer selected model names are dropped, not shortened.
constexpr std::size_t kMaxModelName = 500;

// A problem result leaves the set unset and carries a code for the caller plus free detail text.
ParsedImport problem(std::string code, std::string detail = {}) {
  ParsedImport p;
  p.problem = ImportProblem{std::move(code), std::move(detail)};
  return p;
}

// scale turns the source unit into milliseconds: 1 for the program's own history, 1000 for ChatGPT
// seconds, so 1700000000.5 becomes 1700000000500. Non-numbers, zero, negatives, NaN and values
// past kLatestMs give nullopt, and the caller's fallback applies.
std::optional<std::int64_t> msTime(const Doc& v, double scale) {
  if (!v.is_number()) return std::nullopt;
  double ms = v.get<double>() * scale;
  if (!std::isfinite(ms) || ms <= 0 || ms > kLatestMs) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(ms));
}

// Returns null for a non-object as well as for a missing name, so callers can look into any value
// without checking its type first.
const Doc* field(const Doc& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Missing and non-string fields both read as empty, which callers treat as absent.
std::string stringField(const Doc& object, const char* name) {
  const Doc* v = field(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Keeps the order of a branch when times collide or run backwards: each message is
// at least one millisecond after the one before it.
void orderTimes(std::vector<ImportedMessage>& messages) {
  // Example: times 500, 500, 400 become 500, 501, 502.
  for (std::size_t i = 1; i < messages.size(); ++i)
    messages[i].timestamp = std::max(messages[i].timestamp, messages[i - 1].timestamp + 1);
}

// ---- the program's own chat history ----

ParsedImport parseHistory(const Doc& root) {
  const Doc* list = field(root, "conversations");
  if (!list || !list->is_array()) return problem("malformed", "no conversations list");
  ImportSet set;
  set.format = ImportFormat::history;
  std::set<std::string> seen;
  std::size_t position = 0;
  for (const Doc& c : *list) {
    ++position;
    std::string id = stringField(c, "id");
    // A missing id fails the whole import instead of dropping that one chat.
    if (id.empty()) return problem("malformed", "conversation " + std::to_string(position) + " has no id");
    if (!seen.insert(id).second) continue;  // listed twice: one copy is enough
    ImportedChat chat;
    chat.source = "zentrova:" + id;
    chat.originalId = id;
    chat.title = stringField(c, "short");
    const Doc* time = field(c, "time");
    // A missing or unusable chat time falls back to the current time.
    chat.time = time ? msTime(*time, 1).value_or(storage::nowMs()) : storage::nowMs();
    const Doc* messages = field(c, "messages");
    // A missing or null message list gives a chat with no messages; any other non-array fails the
    // import.
    if (messages && !messages->is_null() && !messages->is_array())
      return problem("malformed", "conversation " + std::to_string(position) + " has no message list");
    static const Doc kNone = Doc::array();
    std::size_t index = 0;
    for (const Doc& m : messages ? *messages : kNone) {
      ++index;
      std::string role = stringField(m, "role");
      // System and any other roles are counted as left out.
      if (role != "user" && role != "assistant") {
        ++set.messagesLeftOut;
        continue;
      }
      const Doc* content = field(m, "content");
      std::string text;
      std::size_t images = 0;
      // Content may be a string, an array whose string parts are joined with no separator and
      // whose other parts each count as an image, or a single object counted as one image.
      if (content && content->is_string()) {
        text = content->get<std::string>();
      } else if (content && content->is_array()) {
        for (const Doc& part : *content) {
          if (part.is_string()) text += part.get<std::string>();
          else ++images;
        }
      } else if (content && content->is_object()) {
        ++images;
      }
      set.imagesLeftOut += images;
      // A message made only of images is counted under images, not again as a left-out message.
      if (storage::isBlank(text)) {
        if (images == 0) ++set.messagesLeftOut;
        continue;
      }
      const Doc* ts = field(m, "timestamp");
      // Without its own time, a message gets the chat time plus its 1-based position among all
      // listed entries, skipped ones included: the third entry of a chat at 1000 gets 1003.
      std::int64_t at = chat.time + static_cast<std::int64_t>(index);
      if (ts) at = msTime(*ts, 1).value_or(at);
      chat.messages.push_back(ImportedMessage{*storage::parseMessageRole(role), std::move(text), at});
    }
    orderTimes(chat.messages);
    set.chats.push_back(std::move(chat));
  }
  ParsedImport out;
  out.set = std::move(set);
  return out;
}

// ---- the program's own provider configuration ----

bool httpAddress(const std::optional<std::string>& url) {
  if (!url || url->empty()) return true;
  return url->starts_with("http://") || url->starts_with("https://");
}

bool plainKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  // Any control byte below 0x20 or DEL (0x7f) makes the key unusable.
  return std::none_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

ParsedImport parseProviders(const Doc& root) {
  const Doc* list = field(root, "providers");
  if (!list || !list->is_array()) return problem("malformed", "no providers list");
  ImportSet set;
  set.format = ImportFormat::providers;
  std::set<std::string> seen;
  std::size_t position = 0;
  for (const Doc& p : *list) {
    ++position;
    if (!p.is_object()) return problem("malformed", "provider " + std::to_string(position) + " is not an object");
    // The entry is serialized again and parsed into the Json type that providerFromJson takes; if
    // that parse fails, an empty object is read instead.
    auto parsed = parseJson(p.dump());
    providers::ProviderRecord r = providers::providerFromJson(parsed ? *parsed : Json::object());
    if (!plainKey(r.key)) return problem("malformed", "provider " + std::to_string(position) + " has no usable key");
    if (!httpAddress(r.baseUrl) || !httpAddress(r.defaultBaseUrl))
      return problem("malformed", "provider " + r.key + " has an address that is not http or https");
    // Duplicates are dropped only after validation, so a malformed second copy still fails the
    // import.
    if (!seen.insert(r.key).second) continue;
    // An import never makes a built-in provider; the type is not in the file, the key tells it.
    r.origin = "custom";
    // An unknown type becomes ollama when the key or the API key is "ollama", otherwise openai.
    if (r.providerType != "openai" && r.providerType != "ollama")
      r.providerType = r.key == "ollama" || r.apiKey == "ollama" ? "ollama" : "openai";
    if (r.displayName.empty()) r.displayName = r.key;
    r.showDelete = true;
    std::vector<std::string> models;
    // Names are trimmed; empty ones and ones over kMaxModelName are dropped, and duplicates keep
    // their first position.
    for (auto& m : r.selectedModels) {
      std::string name = storage::trimText(m);
      if (name.empty() || name.size() > kMaxModelName) continue;
      if (std::find(models.begin(), models.end(), name) == models.end()) models.push_back(std::move(name));
    }
    r.selectedModels = std::move(models);
    set.providers.push_back(std::move(r));
  }
  ParsedImport out;
  out.set = std::move(set);
  return out;
}

// ---- ChatGPT data export ----

// A code block that the code inside cannot close: the fence is longer than any run of
// backticks in it; the language is reduced to the characters a fence's info word takes.
std::string fenced(const std::string& code, const std::string& language) {
  // Example: code holding ``` gets a four-backtick fence; code without backticks gets the minimum
  // of three.
  std::size_t longest = 0, run = 0;
  for (char c : code) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string lang;
  // Only letters, digits and _ + # . - are kept, at most 32 of them: "c++ (gnu)" becomes "c++gnu".
  for (char c : language) {
    if (lang.size() >= 32) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '#' || c == '.' || c == '-') lang += c;
  }
  // "unknown" is dropped so that the block names no language.
  if (lang == "unknown") lang.clear();
  std::string body = code;
  // One trailing newline is removed so that no empty line comes before the closing fence.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return fence + lang + "\n" + body + "\n" + fence;
}

// The visible text of one message's content; image parts are counted, not kept.
std::string chatgptText(const Doc& content, std::size_t& images) {
  std::string type = stringField(content, "content_type");
  // Non-empty pieces are joined with a blank line between them. In multimodal content, object
  // parts whose type contains "image" are counted and audio transcriptions give their text; other
  // objects are skipped.
  auto joinParts = [&](bool multimodal) {
    std::string out;
    const Doc* parts = field(content, "parts");
    if (!parts || !parts->is_array()) return out;
    for (const Doc& part : *parts) {
      std::string piece;
      if (part.is_string()) {
        piece = part.get<std::string>();
      } else if (multimodal && part.is_object()) {
        std::string partType = stringField(part, "content_type");
        if (partType.find("image") != std::string::npos) ++images;
        else if (partType == "audio_transcription") piece = stringField(part, "text");
      }
      if (piece.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += piece;
    }
    return out;
  };
  if (type == "text") return joinParts(false);
  if (type == "multimodal_text") return joinParts(true);
  // Code content is fenced, or dropped when blank.
  if (type == "code") {
    std::string code = stringField(content, "text");
    return storage::isBlank(code) ? std::string() : fenced(code, stringField(content, "language"));
  }
  return {};  // reasoning, browsing results, tool output, context records: not part of the talk
}

bool hidden(const Doc& message) {
  const Doc* meta = field(message, "metadata");
  const Doc* flag = meta ? field(*meta, "is_visually_hidden_from_conversation") : nullptr;
  // Only a true boolean hides a message; a missing or non-boolean flag keeps it.
  return flag && flag->is_boolean() && flag->get<bool>();
}

// The node the conversation shows: `current_node` when it is in the mapping, else the
// latest leaf.
std::string shownLeaf(const Doc& conversation, const Doc& mapping) {
  std::string current = stringField(conversation, "current_node");
  // This falls back when current_node is empty or not a key of the mapping.
  if (!current.empty() && mapping.contains(current)) return current;
  std::string best;
  double bestTime = -1;
  // Leaves are nodes with no children list or an empty one. A missing time counts as 0, and the
  // strict comparison keeps the first of equal times in the mapping's sorted key order. The result
  // is empty when no node is a leaf.
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const Doc* children = field(it.value(), "children");
    if (children && children->is_array() && !children->empty()) continue;
    const Doc* message = field(it.value(), "message");
    const Doc* t = message ? field(*message, "create_time") : nullptr;
    double time = t && t->is_number() ? t->get<double>() : 0;
    if (best.empty() || time > bestTime) {
      best = it.key();
      bestTime = time;
    }
  }
  return best;
}

void readConversation(const Doc& c, ImportSet& set, std::set<std::string>& seen) {
  const Doc* mapping = field(c, "mapping");
  // A conversation without a usable mapping is counted as left out; it does not fail the import.
  if (!mapping || !mapping->is_object() || mapping->empty()) {
    ++set.chatsLeftOut;
    return;
  }
  ImportedChat chat;
  chat.title = stringField(c, "title");
  const Doc* created = field(c, "create_time");
  std::optional<std::int64_t> chatTime = created ? msTime(*created, 1000) : std::nullopt;
  std::string id = stringField(c, "conversation_id");
  if (id.empty()) id = stringField(c, "id");
  // Without either id, the title and creation time make it: a chat titled Plans with no time gets
  // "Plans@0".
  if (id.empty()) id = chat.title + "@" + std::to_string(chatTime.value_or(0));
  chat.source = "chatgpt:" + id;
  // A later conversation with the same source is skipped and not counted.
  if (!seen.insert(chat.source).second) return;

  // Up from the shown node to the root: the branch the user last saw. The step limit
  // and the visited set stop a mapping whose parents run in a circle.
  std::vector<const Doc*> branch;
  std::set<std::string> visited;
  std::string node = shownLeaf(c, *mapping);
  while (!node.empty() && visited.insert(node).second && branch.size() <= mapping->size()) {
    auto it = mapping->find(node);
    if (it == mapping->end()) break;
    branch.push_back(&*it);
    // A missing parent reads as empty and ends the walk at the root.
    node = stringField(*it, "parent");
  }
  // The branch is reversed so that messages run root first, in talk order.
  std::reverse(branch.begin(), branch.end());

  // Messages without a time take the latest time seen so far, which starts at the chat's time or
  // 0.
  std::int64_t last = chatTime.value_or(0);
  for (const Doc* n : branch) {
    const Doc* message = field(*n, "message");
    if (!message || !message->is_object() || hidden(*message)) continue;
    const Doc* author = field(*message, "author");
    std::string role = author ? stringField(*author, "role") : std::string();
    if (role != "user" && role != "assistant") {
      // Only tool messages are counted; system and other roles are dropped silently.
      if (role == "tool") ++set.messagesLeftOut;
      continue;
    }
    const Doc* content = field(*message, "content");
    std::size_t images = 0;
    std::string text = content ? chatgptText(*content, images) : std::string();
    set.imagesLeftOut += images;
    // Blank messages, image-only ones included, are not counted as left out; their images already
    // were.
    if (storage::isBlank(text)) continue;
    const Doc* t = field(*message, "create_time");
    std::optional<std::int64_t> at = t ? msTime(*t, 1000) : std::nullopt;
    if (at) last = *at;
    chat.messages.push_back(ImportedMessage{*storage::parseMessageRole(role), std::move(text), at.value_or(last)});
  }
  if (chat.messages.empty()) {
    ++set.chatsLeftOut;
    return;
  }
  // A message can still be at 0 only when every message before it, the first included, is at 0 as
  // well, so all such messages get the current time and orderTimes then spaces them a millisecond
  // apart.
  std::int64_t firstTime = chat.messages.front().timestamp;
  if (firstTime == 0) firstTime = storage::nowMs();
  for (auto& m : chat.messages)
    if (m.timestamp == 0) m.timestamp = firstTime;
  orderTimes(chat.messages);
  // Without its own create_time, the chat takes its first message's time.
  chat.time = chatTime.value_or(firstTime);
  set.chats.push_back(std::move(chat));
}

ParsedImport parseChatgpt(const Doc& root) {
  ImportSet set;
  set.format = ImportFormat::chatgpt;
  std::set<std::string> seen;
  if (root.is_array()) {
    for (const Doc& c : root) {
      // One non-object element fails the whole set; each object is read with the same seen set.
      if (!c.is_object()) return problem("malformed", "a conversation is not an object");
      readConversation(c, set, seen);
    }
  } else {
    readConversation(root, set, seen);
  }
  ParsedImport out;
  out.set = std::move(set);
  return out;
}

// A ChatGPT export is one large array of conversations. Reading it one conversation at a time
// keeps only that conversation as a tree, instead of the whole file (a tree costs several
// times its text).
class ConversationStream {
 public:
  using string_t = Doc::string_t;
  explicit ConversationStream(ImportSet& set) : set_(set) {}

  bool null() { return value(Doc()); }
  bool boolean(bool v) { return value(Doc(v)); }
  bool number_integer(Doc::number_integer_t v) { return value(Doc(v)); }
  bool number_unsigned(Doc::number_unsigned_t v) { return value(Doc(v)); }
  bool number_float(Doc::number_float_t v, const string_t&) { return value(Doc(v)); }
  bool string(string_t& v) { return value(Doc(std::move(v))); }
  bool binary(Doc::binary_t& v) { return value(Doc::binary(std::move(v))); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(Doc::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    // The first array opened is the outer conversation list. It is skipped, not built, so each
    // element becomes its own tree.
    if (!inRoot_) return inRoot_ = true;
    return open(Doc::array());
  }
  // The outer list's closing bracket finds an empty stack and closes nothing.
  bool end_array() { return stack_.empty() ? true : close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    problem_ = "malformed";
    // Returning false stops sax_parse, which then returns false to streamChatgpt.
    return false;
  }

  // Set when the stream stopped: "malformed" or "unknownFormat".
  const std::string& problem() const { return problem_; }

 private:
  bool open(Doc v) {
    // An empty stack means a new element of the outer list begins; it is built in current_ and
    // handed to element when it closes.
    if (stack_.empty()) {
      current_ = std::move(v);
      stack_.push_back(&current_);
      return true;
    }
    stack_.push_back(&attach(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    // Closing the outermost value passes the finished conversation on, and current_ is reused for
    // the next one.
    return stack_.empty() ? element(std::move(current_)) : true;
  }
  bool value(Doc v) {
    // A scalar element of the outer list goes straight to element, which rejects it as malformed.
    if (stack_.empty()) return element(std::move(v));
    attach(std::move(v));
    return true;
  }
  // Only the innermost open value grows, so the pointers to the open ones stay valid.
  Doc& attach(Doc v) {
    Doc& parent = *stack_.back();
    // In an object, the most recent key names the slot, and a repeated key replaces the earlier
    // value.
    if (parent.is_object()) return parent[key_] = std::move(v);
    parent.push_back(std::move(v));
    return parent.back();
  }
  bool element(Doc conversation) {
    if (!conversation.is_object()) {
      problem_ = "malformed";
      return false;
    }
    // Only the first element is checked for a mapping, so a list of other objects stops at once as
    // unknownFormat; later elements without one are counted as left out by readConversation.
    if (first_ && !conversation.contains("mapping")) {
      problem_ = "unknownFormat";
      return false;
    }
    first_ = false;
    readConversation(conversation, set_, seen_);
    return true;
  }

  ImportSet& set_;
  std::set<std::string> seen_;
  std::vector<Doc*> stack_;
  Doc current_;
  std::string key_;
  std::string problem_;
  bool inRoot_ = false;
  bool first_ = true;
};

ParsedImport streamChatgpt(std::string_view text) {
  ImportSet set;
  set.format = ImportFormat::chatgpt;
  ConversationStream stream(set);
  bool ok = Doc::sax_parse(text.begin(), text.end(), &stream);
  // A false result without a recorded problem is still reported as malformed.
  if (!ok) return problem(stream.problem().empty() ? "malformed" : stream.problem(), "conversation list");
  ParsedImport out;
  out.set = std::move(set);
  return out;
}

bool isChatgpt(const Doc& root) {
  if (root.is_object()) return root.contains("mapping");
  if (!root.is_array()) return false;
  // An empty array counts as ChatGPT; otherwise only the first element is looked at.
  if (root.empty()) return true;
  return root.front().is_object() && root.front().contains("mapping");
}

}  // namespace

std::string_view formatName(ImportFormat format) {
  switch (format) {
    case ImportFormat::history: return "history";
    case ImportFormat::providers: return "providers";
    case ImportFormat::chatgpt: return "chatgpt";
  }
  // Reached only for a value outside the enum, which then reads as history.
  return "history";
}

ParsedImport parseImportText(std::string_view text) {
  // The depth check runs on the raw text before either parser builds anything.
  if (!withinJsonDepth(text, kMaxJsonDepth)) return problem("malformed", "nested too deeply");
  auto start = text.find_first_not_of(" \t\r\n");
  // Any list at the top goes to the streaming reader whatever it holds; only non-arrays reach the
  // meta and mapping checks below.
  if (start != std::string_view::npos && text[start] == '[') return streamChatgpt(text);
  Doc root = Doc::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return problem("malformed", "not JSON, or cut short");
  // meta.type selects one of the program's own formats; any other or missing type falls through to
  // the ChatGPT check.
  if (const Doc* meta = field(root, "meta")) {
    std::string type = stringField(*meta, "type");
    if (type == "chat-history") return parseHistory(root);
    if (type == "model-config") return parseProviders(root);
  }
  if (isChatgpt(root)) return parseChatgpt(root);
  return problem("unknownFormat");
}

ParsedImport parseImportFile(const std::string& path, const ImportLimits& limits) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return problem("unreadable", ec.message());
  // maxFileBytes applies to every file, zip or not, before anything is read.
  if (size > limits.maxFileBytes) return problem("tooLarge", std::to_string(size) + " bytes");
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  // A short read is an error only for files of at least four bytes; a smaller file is judged on
  // the bytes it has.
  if (!in && size >= sizeof head) return problem("unreadable", "cannot read");
  // Zip files are recognised by their first bytes, not by their name, and only their
  // conversations.json entry is read, limited to maxJsonBytes.
  if (looksLikeZip(std::string_view(head, static_cast<std::size_t>(in.gcount())))) {
    ZipRead entry = readZipEntry(path, "conversations.json", limits.maxJsonBytes);
    if (!entry.problem) return parseImportText(entry.data);
    switch (*entry.problem) {
      case ZipProblem::unreadable: return problem("unreadable", entry.detail);
      case ZipProblem::missing: return problem("noConversations", entry.detail);
      case ZipProblem::tooLarge: return problem("tooLarge", entry.detail);
      case ZipProblem::unsupported: return problem("unsupportedZip", entry.detail);
      case ZipProblem::broken: return problem("brokenZip", entry.detail);
    }
  }
  // maxJsonBytes applies to plain JSON files here, as it did to the zip entry.
  if (size > limits.maxJsonBytes) return problem("tooLarge", std::to_string(size) + " bytes");
  std::string text(static_cast<std::size_t>(size), '\0');
  // Reading the header may have set eof or fail on a short file; clearing the state before seeking
  // lets the full read start at byte 0.
  in.clear();
  in.seekg(0);
  if (size > 0 && !in.read(text.data(), static_cast<std::streamsize>(size))) return problem("unreadable", "cannot read");
  return parseImportText(text);
}

}  // namespace zv::app
