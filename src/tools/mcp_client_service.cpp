/*
 * Keeps one transport per MCP server and moves it through attempt, connection and state records.
 * connectServer makes a transport, stores it under a numbered Attempt, then runs initialize and
 * tools/list within one shared deadline; finishAttempt turns it into a Connection only if that
 * attempt number still holds. Every state change goes through setState, which stores the
 * McpServerState, posts at most one change notification per loop turn and rechecks waiters.
 * Callbacks that may run later hold a weak copy of alive_, so after destruction they return
 * without touching the service.
 */
#include "tools/mcp_client_service.hpp"

#include <algorithm>

#include "storage/text.hpp"
#include "tools/mcp_database.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv::tools {

namespace {

const log::Logger logger("McpClientService");

// Reduces a property schema to its bare type: integer becomes number, arrays and objects accept
// any items or members, and a missing or unknown type gives an empty schema that allows any value.
// For example {"type":"integer","minimum":1} becomes {"type":"number"}.
Json convertProperty(const Json& property) {
  const Json type = property.is_object() && property.contains("type") ? property["type"] : Json();
  if (type == "string") return Json{{"type", "string"}};
  if (type == "number" || type == "integer") return Json{{"type", "number"}};
  if (type == "boolean") return Json{{"type", "boolean"}};
  if (type == "array") return Json{{"type", "array"}, {"items", Json::object()}};
  if (type == "object") return Json{{"type", "object"}, {"additionalProperties", Json::object()}};
  return Json::object();  // any value
}

}  // namespace

// Always returns an object schema, with no properties when the input is not an object or has no
// properties object. A required name is kept only when it is a string that matches a listed
// property, and the list follows the order of properties. For example, required ["a","z"] with
// only a listed gives ["a"]. An empty required list is left out.
Json convertInputSchema(const Json& serverSchema) {
  Json out{{"type", "object"}, {"properties", Json::object()}};
  if (!serverSchema.is_object()) return out;
  auto props = serverSchema.find("properties");
  if (props == serverSchema.end() || !props->is_object()) return out;
  std::set<std::string> required;
  if (auto r = serverSchema.find("required"); r != serverSchema.end() && r->is_array())
    for (const auto& name : *r)
      if (name.is_string()) required.insert(name.get<std::string>());
  Json requiredList = Json::array();
  for (const auto& [name, property] : props->items()) {
    out["properties"][name] = convertProperty(property);
    if (required.count(name)) requiredList.push_back(name);
  }
  if (!requiredList.empty()) out["required"] = std::move(requiredList);
  return out;
}

McpClientService::McpClientService(Loop& loop, McpDatabase& db, TransportFactory factory,
                                   std::function<McpTimeouts()> timeouts)
    : loop_(loop), db_(db), factory_(std::move(factory)), timeouts_(std::move(timeouts)) {
  // A null timeouts provider is replaced by one that returns the defaults, so later timeouts_()
  // calls need no check.
  if (!timeouts_) timeouts_ = [] { return McpTimeouts{}; };
}

McpClientService::~McpClientService() {
  *alive_ = false;
  // alive_ is cleared first so posted tasks and pending transport callbacks return early. The
  // callback and both waiter lists are dropped before shutdown, so the setState calls made by
  // disconnectServer post nothing and release no one.
  onChange_ = nullptr;
  // Whoever waited is going away too; nobody is answered from a service being destroyed.
  waiters_.clear();
  initWaiters_.clear();
  shutdown();
}

// Coalesces notifications: the first change in a turn posts one task, and later changes see
// changePosted_ and return, so ten setState calls in one turn produce one onChange_ call. Without
// a callback nothing is posted.
void McpClientService::changed() {
  if (changePosted_ || !onChange_) return;
  changePosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    if (!alive.lock()) return;
    changePosted_ = false;
    if (onChange_) onChange_();
  });
}

// The whole state is replaced, so tools, error or consent text that the new state does not carry
// are cleared.
void McpClientService::setState(McpServerState state) {
  states_[state.serverId] = std::move(state);
  changed();
  checkWaiters();
}

// Transports are released on a later turn: the one ending may be on the stack.
void McpClientService::retire(std::shared_ptr<McpTransport> transport) {
  if (!transport) return;
  // onLost is cleared first so a transport being closed cannot report a loss back into
  // connections_ or states_.
  transport->onLost = nullptr;
  try {
    transport->close();
  } catch (const std::exception& e) {
    logger.error("关闭传输失败:", e);
  }
  // The posted task only holds a copy, which keeps the transport alive until the loop runs it.
  // During destruction nothing is posted, and the last reference is released with this parameter.
  if (*alive_) loop_.post([transport] {});
}

// The first call reads the enabled servers and connects them all. Calls made while that runs only
// queue their done, and calls made after it has finished run done at once. If the read throws, the
// queued waiters run and initialized_ stays false, so the next call tries again.
void McpClientService::initialize(std::function<void()> done) {
  if (initialized_) {
    if (done) done();
    return;
  }
  if (done) initWaiters_.push_back(std::move(done));
  if (initializing_) return;
  std::vector<McpServerConfig> servers;
  try {
    servers = db_.getEnabledServers();
  } catch (const std::exception& e) {
    logger.error("初始化失败:", e);
    // The list is moved out before it runs, so a waiter can call initialize again without touching
    // the list being iterated.
    auto waiters = std::move(initWaiters_);
    initWaiters_.clear();
    for (auto& w : waiters) w();
    checkWaiters();
    return;
  }
  // Set only after the read succeeds; while it is true, checkWaiters releases no one until
  // connectAll finishes.
  initializing_ = true;
  std::weak_ptr<bool> alive = alive_;
  connectAll(servers, [this, alive] {
    if (!alive.lock()) return;
    initializing_ = false;
    initialized_ = true;
    auto waiters = std::move(initWaiters_);
    initWaiters_.clear();
    for (auto& w : waiters) w();
    checkWaiters();
  });
}

// A shared counter counts the servers down, so done runs once, after the last connect reports,
// whatever the results. With three servers it runs on the third callback. An empty list runs done
// at once.
void McpClientService::connectAll(const std::vector<McpServerConfig>& servers, std::function<void()> done) {
  if (servers.empty()) {
    done();
    return;
  }
  auto left = std::make_shared<std::size_t>(servers.size());
  for (const auto& s : servers)
    connectServer(s, [left, done](bool) {
      if (--*left == 0) done();
    });
}

void McpClientService::connectServer(const McpServerConfig& server, std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  const std::string id = server.id;
  // An existing connection answers true at once; an open attempt is not a reason to skip and is
  // replaced below.
  if (connections_.count(id)) return done(true);

  if (server.isCommand()) {
    // A read failure counts as no consent. A command server is not started unless its stored
    // consent matches its current command line. Its state becomes Disconnected and carries the
    // command line text to confirm.
    bool consent = false;
    try {
      consent = db_.hasCommandConsent(id);
    } catch (const std::exception& e) {
      logger.error("读取命令确认失败:", e);
    }
    if (!consent) {
      McpServerState waiting{id, McpServerStatus::Disconnected, {}, std::nullopt, std::nullopt, commandLineText(server)};
      attempts_.erase(id);
      setState(std::move(waiting));
      return done(false);
    }
  }

  // The number is taken before the factory runs; finishAttempt compares it, so the late reply of a
  // replaced attempt is ignored.
  const std::uint64_t attempt = nextAttempt_++;
  std::shared_ptr<McpTransport> transport;
  std::string startError;
  try {
    transport = factory_(server);
  } catch (const std::exception& e) {
    startError = e.what();
  }
  // When the factory throws or returns null, the state becomes Error with the thrown text, or a
  // generic text when there is none. Any earlier attempt is left in place.
  if (!transport) {
    logger.error("连接服务器 " + server.name + " 失败:", startError);
    setState(McpServerState{id, McpServerStatus::Error, {}, std::nullopt, startError.empty() ? "连接失败" : startError, std::nullopt});
    return done(false);
  }
  // An older attempt for the same id is closed before the new one is stored, so its callbacks
  // later find a different number.
  if (auto old = attempts_.find(id); old != attempts_.end()) retire(std::move(old->second.transport));
  attempts_[id] = Attempt{attempt, transport};
  setState(McpServerState{id, McpServerStatus::Connecting, {}, std::nullopt, std::nullopt, std::nullopt});

  // The connect limit covers both steps. With a 15000 ms limit and 9000 ms spent initialising,
  // listing gets the remaining 6000 ms. With nothing left, it fails with a timeout text naming
  // tools/list.
  const auto limit = timeouts_().connect;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::weak_ptr<bool> alive = alive_;
  const std::string name = server.name;
  // The callbacks hold only a raw pointer; the owning reference stays in attempts_.
  McpTransport* t = transport.get();
  mcpInitialize(*t, limit, [this, alive, id, attempt, name, done, t, deadline, limit](std::optional<std::string> error) {
    if (!alive.lock()) return;
    if (error) return finishAttempt(id, attempt, name, error, {}, done);
    // Listing shares what is left of the connect time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return finishAttempt(id, attempt, name, timeoutText("tools/list", limit), {}, done);
    mcpListTools(*t, left, [this, alive, id, attempt, name, done](McpToolList list) {
      if (!alive.lock()) return;
      if (!list.ok) return finishAttempt(id, attempt, name, list.error, {}, done);
      finishAttempt(id, attempt, name, std::nullopt, std::move(list.tools), done);
    });
  });
}

void McpClientService::finishAttempt(const std::string& id, std::uint64_t attempt, const std::string& name,
                                     std::optional<std::string> error, std::vector<McpToolDescriptor> tools,
                                     const std::function<void(bool)>& done) {
  auto it = attempts_.find(id);
  // A later connect, a disconnect or a delete took its place: this one no longer counts.
  if (it == attempts_.end() || it->second.number != attempt) return done(false);
  std::shared_ptr<McpTransport> transport = std::move(it->second.transport);
  attempts_.erase(it);
  if (error) {
    logger.error("连接服务器 " + name + " 失败:", *error);
    retire(std::move(transport));
    // An empty error text becomes the generic failure text.
    setState(McpServerState{id, McpServerStatus::Error, {}, std::nullopt, error->empty() ? "连接失败" : *error, std::nullopt});
    return done(false);
  }
  std::weak_ptr<bool> alive = alive_;
  // onLost is set only once the attempt has succeeded, and it acts only while the id is in
  // connections_, so a loss reported after disconnect changes nothing.
  transport->onLost = [this, alive, id](const std::string& reason) {
    if (!alive.lock()) return;
    auto c = connections_.find(id);
    if (c == connections_.end()) return;
    logger.error("服务器 " + id + " 连接中断:", reason);
    retire(std::move(c->second.transport));
    connections_.erase(c);
    setState(McpServerState{id, McpServerStatus::Error, {}, std::nullopt, reason, std::nullopt});
  };
  logger.info("已连接到服务器 " + name + "，可用工具: " + std::to_string(tools.size()));
  // The state keeps its own copy of the tools for listAvailableMcpTools; the connection's copy
  // feeds buildToolSet.
  McpServerState state{id, McpServerStatus::Connected, tools, storage::nowMs(), std::nullopt, std::nullopt};
  connections_[id] = Connection{std::move(transport), std::move(tools)};
  setState(std::move(state));
  done(true);
}

// Clears both an open attempt and a live connection. The state is reset only when one of them
// existed or consent was pending, so a server that already failed keeps its Error state.
void McpClientService::disconnectServer(const std::string& id) {
  bool had = false;
  if (auto a = attempts_.find(id); a != attempts_.end()) {
    retire(std::move(a->second.transport));
    attempts_.erase(a);
    had = true;
  }
  if (auto c = connections_.find(id); c != connections_.end()) {
    retire(std::move(c->second.transport));
    connections_.erase(c);
    had = true;
  }
  auto s = states_.find(id);
  // A command waiting for consent goes back to plain "not connected" too.
  if (had || (s != states_.end() && s->second.consentRequired))
    setState(McpServerState{id, McpServerStatus::Disconnected, {}, std::nullopt, std::nullopt, std::nullopt});
}

void McpClientService::reconnectServer(const std::string& id, std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  // Disconnects even when the record then cannot be read; in that case done gets false.
  disconnectServer(id);
  std::optional<McpServerConfig> server;
  try {
    server = db_.getServerById(id);
  } catch (const std::exception& e) {
    logger.error("读取服务器失败:", e);
  }
  if (!server) return done(false);
  connectServer(*server, std::move(done));
}

void McpClientService::forgetServer(const std::string& id) {
  disconnectServer(id);
  // Erased after disconnectServer, so the Disconnected state it may set does not remain.
  if (states_.erase(id)) changed();
  checkWaiters();
}

// Drops every connection and attempt, then reconnects the servers enabled now. Unlike initialize
// it does not set initializing_, so waiters can be released as soon as their servers have no open
// attempt. On a read failure done still runs and initialized_ is left as it was.
void McpClientService::refreshConnections(std::function<void()> done) {
  std::vector<std::string> ids;
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (const auto& [id, a] : attempts_) ids.push_back(id);
  for (const auto& id : ids) disconnectServer(id);
  std::vector<McpServerConfig> servers;
  try {
    servers = db_.getEnabledServers();
  } catch (const std::exception& e) {
    logger.error("刷新失败:", e);
    if (done) done();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  connectAll(servers, [this, alive, done] {
    if (!alive.lock()) return;
    initialized_ = true;
    checkWaiters();
    if (done) done();
  });
}

void McpClientService::shutdown() {
  std::vector<std::string> ids;
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (const auto& [id, a] : attempts_) ids.push_back(id);
  for (const auto& id : ids) disconnectServer(id);
  // Clearing the flag lets the next initialize connect again; states_ keeps the Disconnected
  // states just set.
  initialized_ = false;
}

std::optional<McpServerState> McpClientService::getServerState(const std::string& id) const {
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::vector<McpServerState> McpClientService::getAllServerStates() const {
  std::vector<McpServerState> out;
  for (const auto& [id, s] : states_) out.push_back(s);
  return out;
}

bool McpClientService::isServerConnected(const std::string& id) const { return connections_.count(id) > 0; }

// Lists from states_, filtered by the enabled records, so only servers connected now appear. A
// database error here propagates to the caller.
std::vector<McpToolOption> McpClientService::listAvailableMcpTools() {
  initialize();
  std::vector<McpToolOption> out;
  for (const auto& server : db_.getEnabledServers()) {
    auto state = states_.find(server.id);
    if (state == states_.end() || state->second.status != McpServerStatus::Connected) continue;
    for (const auto& tool : state->second.tools)
      out.push_back(McpToolOption{mcpToolKey(server.id, tool.name), server.id, server.name, tool.name,
                                  tool.description.value_or("")});
  }
  return out;
}

ToolDefinition McpClientService::toolFor(const std::string& serverId, const McpToolDescriptor& tool) {
  ToolDefinition def;
  def.description = tool.description.value_or("MCP tool: " + tool.name);
  def.inputSchema = convertInputSchema(tool.inputSchema);
  def.dropUnknownProperties = true;
  std::weak_ptr<bool> alive = alive_;
  const std::string name = tool.name;
  // Each call looks up the connection by server id, so a tool built before a reconnect uses the
  // new transport. Failures reach done as prefixed text, and a non-string result becomes an empty
  // string.
  def.execute = [this, alive, serverId, name](const Json& input, const ToolExecutionContext&, ToolDone done) -> ToolCancel {
    auto failed = [done](const std::string& message) {
      done(message.empty() ? "工具执行失败" : "工具执行失败: " + message);
    };
    if (!alive.lock()) {
      failed("MCP service has stopped");
      return {};
    }
    auto c = connections_.find(serverId);
    if (c == connections_.end()) {
      failed("MCP server is not connected");
      return {};
    }
    // The cancel function holds a weak reference, so cancelling after the transport is released
    // does nothing.
    std::weak_ptr<McpTransport> transport = c->second.transport;
    auto call = mcpCallTool(*c->second.transport, name, input, timeouts_().toolCall, [done, failed](McpReply reply) {
      if (!reply.ok) return failed(reply.error);
      done(reply.result.is_string() ? reply.result.get<std::string>() : std::string());
    });
    return [transport, call] {
      if (auto t = transport.lock()) t->cancel(call);
    };
  };
  return def;
}

ToolSet McpClientService::buildToolSet(const std::vector<std::string>& keys) {
  ToolSet set;
  // Keys that do not split are skipped. Keys naming an unconnected server or an unlisted tool are
  // skipped with a warning, so the set may be smaller than keys or empty.
  for (const auto& key : keys) {
    auto parts = splitMcpToolKey(key);
    if (!parts) continue;
    const auto& [serverId, toolName] = *parts;
    auto c = connections_.find(serverId);
    if (c == connections_.end()) {
      logger.warn("服务器 " + serverId + " 未连接，跳过工具 " + toolName);
      continue;
    }
    auto tool = std::find_if(c->second.tools.begin(), c->second.tools.end(),
                             [&](const McpToolDescriptor& t) { return t.name == toolName; });
    if (tool == c->second.tools.end()) {
      logger.warn("工具 " + toolName + " 在服务器 " + serverId + " 中未找到");
      continue;
    }
    set.set(mcpToolSetKey(key), toolFor(serverId, *tool));
  }
  return set;
}

void McpClientService::whenReady(const std::vector<std::string>& keys, std::function<void()> done) {
  Waiter w;
  // A waiter with no valid keys waits only for initialisation. Because initialize runs before
  // checkWaiters, a call made during startup stays queued.
  for (const auto& key : keys)
    if (auto parts = splitMcpToolKey(key)) w.servers.insert(parts->first);
  w.done = std::move(done);
  waiters_.push_back(std::move(w));
  initialize();
  checkWaiters();
}

// A waiter is released when initialisation is not running and none of its servers has an open
// attempt; failed or unconnected servers do not hold it. Callbacks run after the loop, so one that
// adds a waiter does not invalidate the iterator.
void McpClientService::checkWaiters() {
  if (initializing_ || waiters_.empty()) return;
  std::vector<std::function<void()>> ready;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    bool pending = std::any_of(it->servers.begin(), it->servers.end(), [this](const std::string& id) {
      return attempts_.count(id) > 0;
    });
    if (pending) {
      ++it;
      continue;
    }
    ready.push_back(std::move(it->done));
    it = waiters_.erase(it);
  }
  for (auto& fn : ready) fn();
}

void chatMcpTools(McpDatabase& db, McpClientService& service, const std::string& chatId,
                  std::function<void(std::optional<ToolSet>)> done) {
  std::vector<std::string> keys;
  try {
    keys = db.getChatMcpToolState(chatId);
  } catch (const std::exception& e) {
    logger.error("读取会话 MCP 工具失败:", e);
  }
  // A read failure counts as no keys. The callback holds the service by reference; a destroyed
  // service drops it without calling it.
  if (keys.empty()) return done(std::nullopt);
  service.whenReady(keys, [&service, keys, done] {
    ToolSet set = service.buildToolSet(keys);
    done(set.empty() ? std::nullopt : std::optional<ToolSet>(std::move(set)));
  });
}

}  // namespace zv::tools
