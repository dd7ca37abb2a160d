/*
 * Stores MCP server records and per-chat tool selections in the object store, and converts between
 * records and McpServerConfig. Header values, env values and the key parameter in a URL's query
 * are sealed through the secret store on write and unsealed on read. Each unsealed secret is
 * handed once to the log filter. Masked copies for display replace secrets with a marker, and
 * keepMaskedValues puts the stored values back when edits return. Consent for a command server is
 * stored sealed and counts only while it equals the current command line text.
 */
#include "tools/mcp_database.hpp"

#include <algorithm>
#include <stdexcept>

#include "storage/object_store.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"
#include "util/log.hpp"
#include "util/secret_store.hpp"

namespace zv::tools {

namespace {

// Query parameter prefix, including its equals sign, whose value is treated as a secret.
const char* kApiKeyParam = "tavilyApiKey=";

std::string textField(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stored JSON text of an object of texts; an empty list for empty or broken text.
NamedValues parseNamedValues(const std::string& text) {
  NamedValues out;
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [k, v] : parsed->items()) {
    // Non-string values are kept as their JSON text, so {"n":1} gives the text 1.
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
    else out.emplace_back(k, v.dump());
  }
  return out;
}

// Loose truth test for the enabled field: false, zero, empty text and null are false, and any
// object or array is true.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

// When a name appears twice, the first match wins.
const std::string* findValue(const NamedValues& values, const std::string& name) {
  for (const auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

// Scans the query parameter by parameter and rewrites only the first one that starts with the key
// prefix. For ?a=1&<prefix>xyz#f, change receives xyz and the text around it stays unchanged. A
// URL without ? or without the parameter is returned as is.
std::string replaceApiKeyInUrl(const std::string& url, const std::function<std::string(const std::string&)>& change) {
  auto query = url.find('?');
  if (query == std::string::npos) return url;
  std::size_t pos = query + 1;
  while (pos <= url.size()) {
    std::size_t end = url.find_first_of("&#", pos);
    if (end == std::string::npos) end = url.size();
    if (url.compare(pos, std::char_traits<char>::length(kApiKeyParam), kApiKeyParam) == 0) {
      std::size_t valueAt = pos + std::char_traits<char>::length(kApiKeyParam);
      return url.substr(0, valueAt) + change(url.substr(valueAt, end - valueAt)) + url.substr(end);
    }
    // A fragment ends the query, so a match after # is never rewritten.
    if (end >= url.size() || url[end] == '#') break;
    pos = end + 1;
  }
  return url;
}

// An identity change captures the value; an empty value still counts as found.
std::optional<std::string> apiKeyInUrl(const std::string& url) {
  std::optional<std::string> found;
  replaceApiKeyInUrl(url, [&](const std::string& v) {
    found = v;
    return v;
  });
  return found;
}

std::string maskUrl(const std::string& url) {
  // An empty key stays empty, so masking does not suggest that a key exists.
  return replaceApiKeyInUrl(url, [](const std::string& v) { return v.empty() ? v : std::string(kMaskedValue); });
}

// Command, args and env appear only for command servers, and args are not masked.
Json maskedServerJson(const McpServerConfig& s) {
  auto masked = [](const NamedValues& values) {
    Json out = Json::object();
    for (const auto& [k, v] : values) out[k] = v.empty() ? "" : kMaskedValue;
    return out;
  };
  Json j{{"id", s.id}, {"name", s.name}};
  if (s.description) j["description"] = *s.description;
  j["url"] = maskUrl(s.url);
  j["headers"] = masked(s.headers);
  j["enabled"] = s.enabled;
  j["createdAt"] = s.createdAt;
  j["updatedAt"] = s.updatedAt;
  if (s.isCommand()) {
    j["command"] = *s.command;
    j["args"] = s.args;
    j["env"] = masked(s.env);
  }
  return j;
}

// Incoming values equal to the marker are replaced by the stored value of the same name; a marker
// with no stored counterpart stays. In the URL, the marker is restored only when the current URL
// has the key parameter.
void keepMaskedValues(McpServerChanges& changes, const McpServerConfig& current) {
  auto keep = [](NamedValues& values, const NamedValues& stored) {
    for (auto& [k, v] : values)
      if (v == kMaskedValue)
        if (const auto* old = findValue(stored, k)) v = *old;
  };
  if (changes.headers) keep(*changes.headers, current.headers);
  if (changes.env) keep(*changes.env, current.env);
  if (changes.url) {
    auto old = apiKeyInUrl(current.url);
    *changes.url = replaceApiKeyInUrl(*changes.url, [&](const std::string& v) {
      return v == kMaskedValue && old ? *old : v;
    });
  }
}

McpDatabase::McpDatabase(storage::ObjectStore& store, const SecretStore* secrets, std::function<std::int64_t()> now)
    : store_(store), secrets_(secrets), now_(now ? std::move(now) : std::function<std::int64_t()>(storage::nowMs)) {}

std::string McpDatabase::seal(const std::string& plain) const {
  // Without a secret store, and for empty text or the marker, the text is stored as given.
  if (!secrets_ || plain.empty() || plain == kMaskedValue) return plain;
  return secrets_->protect(plain);
}

std::string McpDatabase::unseal(const std::string& stored) const {
  // Only text that looks sealed is revealed; other text passes through.
  if (!secrets_ || !SecretStore::looksProtected(stored)) return stored;
  // Sealed with another key (a copied database): the value is unusable, not shown.
  return secrets_->reveal(stored).value_or(std::string());
}

// Missing or non-text fields read as empty. Description, command, args and env are filled only
// when present, and a missing enabled reads as false.
McpServerConfig McpDatabase::fromRecord(const Json& r) const {
  McpServerConfig s;
  s.id = textField(r, "id");
  s.name = textField(r, "name");
  if (auto d = textField(r, "description"); !d.empty()) s.description = d;
  s.url = replaceApiKeyInUrl(textField(r, "url"), [this](const std::string& v) { return unseal(v); });
  for (auto& [k, v] : parseNamedValues(textField(r, "headers"))) s.headers.emplace_back(k, unseal(v));
  s.enabled = r.contains("enabled") && truthy(r["enabled"]);
  s.createdAt = r.value("createdAt", std::int64_t(0));
  s.updatedAt = r.value("updatedAt", std::int64_t(0));
  if (auto c = textField(r, "command"); !c.empty()) {
    s.command = c;
    if (auto it = r.find("args"); it != r.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) s.args.push_back(a.get<std::string>());
    for (auto& [k, v] : parseNamedValues(textField(r, "env"))) s.env.emplace_back(k, unseal(v));
  }
  registerSecrets(s);
  return s;
}

// The old record is read only for commandConsent, which is carried over for command servers and
// dropped otherwise.
Json McpDatabase::toRecord(const McpServerConfig& s, const Json& old) const {
  auto sealedText = [this](const NamedValues& values) {
    Json obj = Json::object();
    for (const auto& [k, v] : values) obj[k] = seal(v);
    return obj.dump();
  };
  Json r{{"id", s.id}, {"name", s.name}, {"description", s.description.value_or("")}};
  r["url"] = replaceApiKeyInUrl(s.url, [this](const std::string& v) { return seal(v); });
  r["headers"] = sealedText(s.headers);
  r["enabled"] = s.enabled;
  r["createdAt"] = s.createdAt;
  r["updatedAt"] = s.updatedAt;
  if (s.isCommand()) {
    r["command"] = *s.command;
    r["args"] = s.args;
    r["env"] = sealedText(s.env);
    // A consent stays stored; it only counts while it matches the command line.
    if (auto it = old.find("commandConsent"); it != old.end()) r["commandConsent"] = *it;
  }
  return r;
}

// Covers header values, env values and the URL key, each once per database object.
void McpDatabase::registerSecrets(const McpServerConfig& s) const {
  auto add = [this](const std::string& value) {
    // The log's filter keeps every value it is given: each secret goes there once.
    if (!value.empty() && logged_.insert(value).second) log::addSecret(value);
  };
  for (const auto& [k, v] : s.headers) add(v);
  for (const auto& [k, v] : s.env) add(v);
  if (auto key = apiKeyInUrl(s.url)) add(*key);
}

void McpDatabase::changed() {
  if (onServersChanged_) onServersChanged_();
}

std::vector<McpServerConfig> McpDatabase::getAllServers() {
  std::vector<McpServerConfig> out;
  for (const auto& r : store_.table(storage::tables::mcpServers).all()) out.push_back(fromRecord(r));
  return out;
}

std::vector<McpServerConfig> McpDatabase::getEnabledServers() {
  auto all = getAllServers();
  std::vector<McpServerConfig> out;
  for (auto& s : all)
    if (s.enabled) out.push_back(std::move(s));
  return out;
}

std::optional<McpServerConfig> McpDatabase::getServerById(const std::string& id) {
  auto r = store_.table(storage::tables::mcpServers).get(id);
  if (!r) return std::nullopt;
  return fromRecord(*r);
}

// An empty description or command counts as absent, and args and env are kept only with a command.
// The empty old record means a new server has no consent.
McpServerConfig McpDatabase::addServer(const McpServerInput& in) {
  McpServerConfig s;
  s.id = storage::newUuid();
  s.name = in.name;
  if (in.description && !in.description->empty()) s.description = in.description;
  s.url = in.url;
  s.headers = in.headers;
  s.enabled = in.enabled;
  s.createdAt = s.updatedAt = now_();
  if (in.command && !in.command->empty()) {
    s.command = in.command;
    s.args = in.args;
    s.env = in.env;
  }
  store_.table(storage::tables::mcpServers).add(toRecord(s, Json::object()));
  registerSecrets(s);
  changed();
  return s;
}

// Fields not set in the changes keep their stored values, and a missing id throws. When the result
// is not a command server, command, args and env are cleared; a carried-over consent counts only
// while it still matches.
McpServerConfig McpDatabase::updateServer(const std::string& id, const McpServerChanges& c) {
  auto table = store_.table(storage::tables::mcpServers);
  auto old = table.get(id);
  if (!old) throw std::runtime_error("[McpDatabase] Server not found: " + id);
  McpServerConfig s = fromRecord(*old);
  if (c.name) s.name = *c.name;
  if (c.url) s.url = *c.url;
  // An outer value that holds nullopt or empty text clears the description.
  if (c.description) s.description = *c.description && !(*c.description)->empty() ? *c.description : std::nullopt;
  if (c.headers) s.headers = *c.headers;
  if (c.enabled) s.enabled = *c.enabled;
  if (c.command) s.command = *c.command;
  if (c.args) s.args = *c.args;
  if (c.env) s.env = *c.env;
  if (!s.isCommand()) {
    s.command.reset();
    s.args.clear();
    s.env.clear();
  }
  s.updatedAt = now_();
  table.put(toRecord(s, *old));
  registerSecrets(s);
  changed();
  return s;
}

void McpDatabase::deleteServer(const std::string& id) {
  // Removes only the server record; chat selections that name it stay stored.
  store_.table(storage::tables::mcpServers).remove(id);
  changed();
}

McpServerConfig McpDatabase::setServerEnabled(const std::string& id, bool enabled) {
  McpServerChanges c;
  c.enabled = enabled;
  return updateServer(id, c);
}

std::vector<std::string> McpDatabase::getChatMcpToolState(const std::string& chatId) {
  std::vector<std::string> out;
  auto r = store_.table(storage::tables::mcpToolStates).get(chatId);
  if (!r) return out;
  // A missing record or broken JSON gives an empty list.
  auto parsed = parseJson(textField(*r, "enabledTools"));
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& k : *parsed)
    if (k.is_string()) out.push_back(k.get<std::string>());
  return out;
}

void McpDatabase::setChatMcpToolState(const std::string& chatId, const std::vector<std::string>& keys) {
  // Replaces the whole list and stamps it with the current time.
  store_.table(storage::tables::mcpToolStates)
      .put(Json{{"chatId", chatId}, {"enabledTools", Json(keys).dump()}, {"updatedAt", now_()}});
}

void McpDatabase::clearChatMcpToolState(const std::string& chatId) {
  store_.table(storage::tables::mcpToolStates).remove(chatId);
}

void McpDatabase::enableMcpToolForChat(const std::string& chatId, const std::string& key) {
  auto keys = getChatMcpToolState(chatId);
  // A key that is already present writes nothing.
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(key);
  setChatMcpToolState(chatId, keys);
}

void McpDatabase::disableMcpToolForChat(const std::string& chatId, const std::string& key) {
  auto keys = getChatMcpToolState(chatId);
  // Removes every copy of the key and writes the list even when nothing was removed.
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  setChatMcpToolState(chatId, keys);
}

bool McpDatabase::hasCommandConsent(const std::string& id) {
  auto r = store_.table(storage::tables::mcpServers).get(id);
  if (!r) return false;
  McpServerConfig s = fromRecord(*r);
  std::string stored = textField(*r, "commandConsent");
  // Without a secret store there is never consent. Any change to the command line makes the
  // revealed text differ, which ends the consent.
  if (!s.isCommand() || stored.empty() || !secrets_) return false;
  auto plain = secrets_->reveal(stored);
  return plain && *plain == commandLineText(s);
}

bool McpDatabase::giveCommandConsent(const std::string& id, const std::string& commandLine) {
  auto table = store_.table(storage::tables::mcpServers);
  auto r = table.get(id);
  if (!r || !secrets_) return false;
  McpServerConfig s = fromRecord(*r);
  // A line that differs from the server's current one is refused, so a consent given for an
  // outdated line is not stored.
  if (!s.isCommand() || commandLineText(s) != commandLine) return false;
  Json record = *r;
  record["commandConsent"] = secrets_->protect(commandLine);
  table.put(std::move(record));
  changed();
  return true;
}

}  // namespace zv::tools
