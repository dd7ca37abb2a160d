/*
 * Carries out the program's three MCP exchanges (handshake, tool listing, tool call) on any
 * McpTransport by sending requests and reshaping each McpReply for the caller. The helpers below
 * also turn a tools/list result into descriptors, a tools/call result into plain text, and a
 * timeout into a readable message.
 */
#include "tools/mcp_transport.hpp"

#include <memory>

namespace zv::tools {

void mcpInitialize(McpTransport& transport, std::chrono::milliseconds timeout,
                   std::function<void(std::optional<std::string>)> done) {
  Json params{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "zentrova"}, {"version", "1.0.0"}}}};
  // The transport outlives its own calls: its owner cancels them before it goes.
  McpTransport* t = &transport;
  // The initialized notification is sent only after initialize succeeded; a failed initialize
  // reports its error text and sends nothing, and success is reported only once the notification
  // went out.
  transport.request("initialize", std::move(params), timeout, [t, done = std::move(done)](McpReply reply) {
    if (!reply.ok) return done(reply.error);
    t->notify("notifications/initialized", Json::object(), [done] { done(std::nullopt); });
  });
}

std::vector<McpToolDescriptor> toolDescriptors(const Json& result) {
  std::vector<McpToolDescriptor> out;
  if (!result.is_object()) return out;
  auto it = result.find("tools");
  if (it == result.end() || !it->is_array()) return out;
  // Entries that are not objects or lack a string name are skipped; a non-string description stays
  // absent, while inputSchema is kept whatever its JSON type.
  for (const auto& t : *it) {
    if (!t.is_object()) continue;
    McpToolDescriptor d;
    if (auto n = t.find("name"); n != t.end() && n->is_string()) d.name = n->get<std::string>();
    else continue;
    if (auto n = t.find("description"); n != t.end() && n->is_string()) d.description = n->get<std::string>();
    if (auto n = t.find("inputSchema"); n != t.end()) d.inputSchema = *n;
    out.push_back(std::move(d));
  }
  return out;
}

void mcpListTools(McpTransport& transport, std::chrono::milliseconds timeout, std::function<void(McpToolList)> done) {
  transport.request("tools/list", Json::object(), timeout, [done = std::move(done)](McpReply reply) {
    McpToolList list;
    list.ok = reply.ok;
    // On failure the tool list stays empty and the reply's error text is passed on.
    if (reply.ok) list.tools = toolDescriptors(reply.result);
    else list.error = reply.error;
    done(std::move(list));
  });
}

std::string toolResultText(const Json& result) {
  if (!result.is_object() || !result.contains("content")) return {};
  const Json& content = result["content"];
  std::string text;
  bool any = false;
  // Only array items of type "text" with a non-empty string count, so [{text "a"}, {image}, {text
  // "b"}] gives "a\nb"; an array with no such item, or a content that is not an array, comes back
  // as compact JSON.
  if (content.is_array()) {
    for (const auto& item : content) {
      if (!item.is_object() || item.value("type", Json()) != "text") continue;
      auto t = item.find("text");
      if (t == item.end() || !t->is_string() || t->get<std::string>().empty()) continue;
      if (any) text += '\n';
      text += t->get<std::string>();
      any = true;
    }
  }
  return any ? text : dumpJson(content);
}

McpTransport::CallId mcpCallTool(McpTransport& transport, const std::string& name, Json arguments,
                                 std::chrono::milliseconds timeout, McpTransport::Done done) {
  Json params{{"name", name}, {"arguments", std::move(arguments)}};
  return transport.request("tools/call", std::move(params), timeout, [done = std::move(done)](McpReply reply) {
    // The result becomes a JSON string holding that text, so done sees text rather than the
    // server's structure.
    if (reply.ok) reply.result = toolResultText(reply.result);
    done(std::move(reply));
  });
}

std::string timeoutText(const std::string& method, std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  // Whole seconds read as seconds, anything else as milliseconds: 15000 gives "15 s", 1500 gives
  // "1500 ms".
  std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "MCP server did not answer within " + amount + " (" + method + ")";
}

}  // namespace zv::tools
