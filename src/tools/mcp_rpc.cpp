/*
 * Registers the mcp.* bridge methods through which windows manage MCP servers and each chat's tool
 * choice, joining McpDatabase (stored records) with McpClientService (live connections). Dialog
 * input is checked by formOf into a ServerForm, then copied into an McpServerInput or
 * McpServerChanges. Each database write is followed by the matching connect, reconnect or
 * disconnect on the service. Synchronous methods run inside guarded, so validation and store
 * errors come back as failure records, and full server records are built by serverEntry from
 * maskedServerJson. The database's change hook marks the service changed, and the service's change
 * hook pushes mcp.changed with the whole masked list.
 */
#include "tools/mcp_rpc.hpp"

#include <algorithm>

#include "tools/mcp_client_service.hpp"
#include "tools/mcp_database.hpp"
#include "tools/mcp_presets.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/percent_encode.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"

namespace zv::tools {

namespace {

const log::Logger logger("McpRpc");

// An optional text of a form: absent or null is empty.
std::string text(const Json& params, const char* field) { return optionalText(params, field).value_or(""); }

std::string trim(const std::string& s) {
  // Strips spaces, tabs, CR and LF from both ends; input that is all blanks gives an empty string.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A failure the settings page words itself: `errorCode` names it.
Failure formFailure(std::string error, const char* code) {
  Failure out(std::move(error));
  // A null code leaves errorCode out, so the result is a plain failure.
  if (code) out.details["errorCode"] = code;
  return out;
}

// A form's validation failure, named so the window can word it in its language.
struct FormError {
  std::string text;
  const char* code;
};

// Header or environment text from a form: blank is none; otherwise a JSON object of texts.
NamedValues namedValuesFromText(const std::string& raw) {
  NamedValues out;
  // Blank or whitespace-only text means no entries at all, not an error.
  if (trim(raw).empty()) return out;
  auto parsed = parseJson(raw);
  if (!parsed || !parsed->is_object()) throw FormError{"请输入有效的 JSON 格式", "invalidJson"};
  // Non-string values keep their JSON text: {"A": 1, "B": true} gives A=1 and B=true. Anything
  // that is not an object, an array included, was rejected above.
  for (const auto& [k, v] : parsed->items()) out.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

std::vector<std::string> argsOf(const Json& params) {
  std::vector<std::string> out;
  auto it = params.find("args");
  // Absent or null args is an empty list; any other value must be an array whose items are all
  // strings.
  if (it == params.end() || it->is_null()) return out;
  if (!it->is_array()) throw InvalidParams("\"args\" must be a list of strings");
  for (const auto& a : *it) {
    if (!a.is_string()) throw InvalidParams("\"args\" must be a list of strings");
    out.push_back(a.get<std::string>());
  }
  return out;
}

// The fields of the add and edit dialogs, checked.
struct ServerForm {
  std::string name;
  std::string url;
  std::optional<std::string> description;
  NamedValues headers;
  bool enabled = true;
  std::optional<std::string> command;
  std::vector<std::string> args;
  NamedValues env;
};

ServerForm formOf(const Json& p) {
  // Blank description or command counts as absent. A name is required, plus either an address or a
  // command.
  paramsObject(p);
  ServerForm f;
  f.name = trim(text(p, "name"));
  f.url = trim(text(p, "url"));
  if (auto d = trim(text(p, "description")); !d.empty()) f.description = d;
  if (auto c = trim(text(p, "command")); !c.empty()) f.command = c;
  if (f.name.empty() || (f.url.empty() && !f.command)) throw FormError{"请填写服务器名称和 URL", "missingFields"};
  // With a command the address is cleared and only args and envText are read; without one only
  // headersText is read, so one form never yields both headers and environment entries.
  if (f.command) {
    f.url.clear();
    f.args = argsOf(p);
    f.env = namedValuesFromText(text(p, "envText"));
  } else {
    f.headers = namedValuesFromText(text(p, "headersText"));
  }
  // enabled stays true unless the form sends a JSON boolean.
  if (auto e = p.find("enabled"); e != p.end() && e->is_boolean()) f.enabled = e->get<bool>();
  return f;
}

Json serverEntry(const McpServerConfig& server, const McpClientService& service) {
  Json j = maskedServerJson(server);
  auto state = service.getServerState(server.id);
  // state is null when the service has no state for this server.
  j["state"] = state ? state->toJson() : Json();
  return j;
}

Json serverList(McpDatabase& db, const McpClientService& service) {
  Json list = Json::array();
  for (const auto& s : db.getAllServers()) list.push_back(serverEntry(s, service));
  return list;
}

Json stateOf(const McpClientService& service, const std::string& id) {
  auto state = service.getServerState(id);
  return state ? state->toJson() : Json();
}

Json keysJson(const std::vector<std::string>& keys) { return Json(keys); }

// Runs a store call and turns a failure into the result record.
template <class F>
Json guarded(F&& fn) {
  // FormError is not a std::exception, so it needs its own catch to keep its errorCode; every
  // other std::exception becomes a plain failure with its message.
  try {
    return fn();
  } catch (const FormError& e) {
    return formFailure(e.text, e.code);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
}

}  // namespace

void registerMcpMethods(Rpc& rpc, McpDatabase& db, McpClientService& service) {
  // Every server-table write marks the service changed, and the service calls push in turn. A
  // failed push is logged rather than thrown, because it runs inside the service's callback.
  db.setOnServersChanged([&service] { service.markChanged(); });
  auto push = [&rpc, &db, &service] {
    try {
      rpc.notify("mcp.changed", Json{{"servers", serverList(db, service)}});
    } catch (const std::exception& e) {
      logger.error("mcp.changed failed:", e);
    }
  };
  service.setOnChange(push);

  rpc.add("mcp.listServers", [&db, &service](const Json&, const CallContext&) {
    return guarded([&]() -> Json { return Json{{"success", true}, {"servers", serverList(db, service)}}; });
  });

  rpc.add("mcp.initialize", [&service](const Json&, const CallContext&) {
    service.initialize();
    return Json{{"success", true}};
  });

  rpc.add("mcp.addServer", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      ServerForm f = formOf(p);
      McpServerInput in{f.name, f.url, f.description, f.headers, f.enabled, f.command, f.args, f.env};
      McpServerConfig server = db.addServer(in);
      // Only an enabled server is connected right after it is added.
      if (server.enabled) service.connectServer(server);
      return Json{{"success", true}, {"server", serverEntry(server, service)}};
    });
  });

  rpc.add("mcp.updateServer", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string id = requireNonEmptyText(p, "id");
      // The current record is read first so masked values in the form can be matched against it;
      // an unknown id fails before the form is checked.
      auto current = db.getServerById(id);
      if (!current) throw std::runtime_error("[McpDatabase] Server not found: " + id);
      ServerForm f = formOf(p);
      McpServerChanges c;
      c.name = f.name;
      c.url = f.url;
      c.description = f.description;
      c.headers = f.headers;
      c.enabled = f.enabled;
      c.command = f.command;
      c.args = f.args;
      c.env = f.env;
      // Runs before updateServer, so the mask text the window sent back is replaced by the stored
      // secret instead of being saved as the new value.
      keepMaskedValues(c, *current);
      McpServerConfig server = db.updateServer(id, c);
      // On: connect with the new record (a reconnect when it stayed on, so a changed
      // address or header applies); off: disconnect.
      if (server.enabled) service.reconnectServer(id);
      else service.disconnectServer(id);
      return Json{{"success", true}, {"server", serverEntry(server, service)}};
    });
  });

  rpc.add("mcp.setServerEnabled", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string id = requireNonEmptyText(p, "id");
      auto e = paramsObject(p).find("enabled");
      // A missing or non-boolean enabled fails here rather than taking a default.
      if (e == p.end() || !e->is_boolean()) throw InvalidParams("\"enabled\" must be a boolean");
      McpServerConfig server = db.setServerEnabled(id, e->get<bool>());
      if (server.enabled) service.connectServer(server);
      else service.disconnectServer(id);
      return Json{{"success", true}, {"server", serverEntry(server, service)}};
    });
  });

  rpc.addAsync("mcp.reconnectServer", [&service](const Json& p, Reply reply, const CallContext&) {
    const std::string id = requireNonEmptyText(p, "id");
    // Replies only when the service reports the reconnect's outcome, with the state read at that
    // moment.
    service.reconnectServer(id, [&service, id, reply](bool connected) {
      reply.ok(Json{{"success", true}, {"connected", connected}, {"state", stateOf(service, id)}});
    });
  });

  rpc.add("mcp.deleteServer", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string id = requireNonEmptyText(p, "id");
      // Disconnects first, then deletes the record, and last lets the service forget the server.
      service.disconnectServer(id);
      db.deleteServer(id);
      service.forgetServer(id);
      return Json{{"success", true}};
    });
  });

  rpc.addAsync("mcp.confirmCommand", [&db, &service](const Json& p, Reply reply, const CallContext&) {
    const std::string id = requireNonEmptyText(p, "id");
    const std::string commandLine = requireNonEmptyText(p, "commandLine");
    std::optional<McpServerConfig> server;
    try {
      // False means the line the user confirmed is not the stored command, for example after an
      // edit in another window, so a fresh confirmation is asked for. Store errors are answered as
      // failures, and the server is read and connected only once consent is stored.
      if (!db.giveCommandConsent(id, commandLine))
        return reply.ok(formFailure("命令已更改，请重新确认", "commandChanged"));
      server = db.getServerById(id);
    } catch (const std::exception& e) {
      return reply.ok(Failure(e.what()));
    }
    if (!server) return reply.ok(Failure("[McpDatabase] Server not found: " + id));
    service.connectServer(*server, [&service, id, reply](bool connected) {
      reply.ok(Json{{"success", true}, {"connected", connected}, {"state", stateOf(service, id)}});
    });
  });

  rpc.addAsync("mcp.refresh", [&service](const Json&, Reply reply, const CallContext&) {
    // The reply waits until the service has finished refreshing every connection.
    service.refreshConnections([reply] { reply.ok(Json{{"success", true}}); });
  });

  // The selector's data: the enabled servers, the tools offered now and the chat's choice.
  rpc.add("mcp.availableTools", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string chatId = p.is_object() ? text(p, "chatId") : std::string();
      Json servers = Json::array();
      for (const auto& s : db.getEnabledServers()) servers.push_back(Json{{"id", s.id}, {"name", s.name}});
      Json tools = Json::array();
      for (const auto& o : service.listAvailableMcpTools()) tools.push_back(o.toJson());
      std::vector<std::string> chosen;
      // A missing chatId or "0", the new-chat page, reads no stored choice and returns an empty
      // list.
      if (!chatId.empty() && chatId != "0") chosen = db.getChatMcpToolState(chatId);
      return Json{{"success", true}, {"servers", servers}, {"tools", tools}, {"chosen", keysJson(chosen)}};
    });
  });

  rpc.add("mcp.chatTools", [&db](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string chatId = requireNonEmptyText(p, "chatId");
      std::vector<std::string> keys;
      if (chatId != "0") keys = db.getChatMcpToolState(chatId);
      return Json{{"success", true}, {"keys", keysJson(keys)}};
    });
  });

  rpc.add("mcp.toggleTool", [&db](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string chatId = requireNonEmptyText(p, "chatId");
      const std::string key = requireNonEmptyText(p, "key");
      if (chatId == "0") throw InvalidParams("the new-chat page has no stored choice; create the chat first");
      // A key already chosen is removed and any other is added; the list is read back afterwards
      // for the reply.
      auto keys = db.getChatMcpToolState(chatId);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) db.disableMcpToolForChat(chatId, key);
      else db.enableMcpToolForChat(chatId, key);
      return Json{{"success", true}, {"keys", keysJson(db.getChatMcpToolState(chatId))}};
    });
  });

  // A whole server: all chosen -> remove each; otherwise add the missing ones in order.
  rpc.add("mcp.toggleServer", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string chatId = requireNonEmptyText(p, "chatId");
      const std::string serverId = requireNonEmptyText(p, "serverId");
      if (chatId == "0") throw InvalidParams("the new-chat page has no stored choice; create the chat first");
      std::vector<std::string> group;
      // The group is the ids of the tools this server offers now, in the service's order.
      for (const auto& o : service.listAvailableMcpTools())
        if (o.serverId == serverId) group.push_back(o.id);
      auto keys = db.getChatMcpToolState(chatId);
      auto chosen = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
      // An empty group is never all chosen, so nothing changes. Example: group {a, b} with keys
      // {a} is not all chosen, so only b is added; with keys {a, b} both are removed.
      bool all = !group.empty() && std::all_of(group.begin(), group.end(), chosen);
      for (const auto& k : group) {
        if (all) db.disableMcpToolForChat(chatId, k);
        else if (!chosen(k)) db.enableMcpToolForChat(chatId, k);
      }
      return Json{{"success", true}, {"keys", keysJson(db.getChatMcpToolState(chatId))}};
    });
  });

  rpc.add("mcp.presets", [&db](const Json&, const CallContext&) {
    return guarded([&]() -> Json {
      auto servers = db.getAllServers();
      Json list = Json::array();
      for (const auto& preset : recommendedMcpServers()) {
        // A preset counts as added when any stored address starts with its template, so an address
        // with any key value matches.
        bool added = std::any_of(servers.begin(), servers.end(),
                                 [&](const McpServerConfig& s) { return s.url.rfind(preset.urlTemplate, 0) == 0; });
        list.push_back(Json{{"id", preset.id},
                            {"name", preset.name},
                            {"description", preset.description},
                            {"requiresApiKey", preset.requiresApiKey},
                            {"apiKeyPlaceholder", preset.apiKeyPlaceholder},
                            {"learnMoreUrl", preset.learnMoreUrl},
                            {"added", added}});
      }
      return Json{{"success", true}, {"presets", list}};
    });
  });

  rpc.add("mcp.addPreset", [&db, &service](const Json& p, const CallContext&) {
    return guarded([&]() -> Json {
      const std::string presetId = requireNonEmptyText(p, "presetId");
      const auto& presets = recommendedMcpServers();
      auto preset = std::find_if(presets.begin(), presets.end(), [&](const McpPreset& x) { return x.id == presetId; });
      if (preset == presets.end()) throw InvalidParams("unknown preset");
      std::string key = trim(text(p, "apiKey"));
      // A required key that is blank after trimming is returned as a form failure directly, not
      // thrown.
      if (preset->requiresApiKey && key.empty()) return formFailure("请输入 API Key", "apiKeyRequired");
      McpServerInput in;
      in.name = preset->name;
      // Encoded, so a key cannot add query parameters of its own (keys are letters and digits).
      in.url = preset->urlTemplate + (preset->requiresApiKey ? percentEncode(key) : std::string());
      in.description = preset->description;
      in.enabled = true;
      // Preset servers are stored enabled, without headers or command, and connected at once.
      McpServerConfig server = db.addServer(in);
      service.connectServer(server);
      return Json{{"success", true}, {"server", serverEntry(server, service)}};
    });
  });
}

}  // namespace zv::tools
