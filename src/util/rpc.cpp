#include "util/rpc.hpp"

#include "util/log.hpp"

namespace zv {

namespace {
const log::Logger logger("Bridge");

std::string errorFrame(const Json& id, int code, std::string_view message) {
  Json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return dumpJson(frame);
}
}  // namespace

Reply::Reply(Send send, Json id) : state_(std::make_shared<State>(State{std::move(send), std::move(id)})) {}

void Reply::ok(Json result) const {
  if (state_->done) return;
  state_->done = true;
  if (state_->id.is_null()) return;  // a notification from the client wants no answer
  Json frame = {{"jsonrpc", "2.0"}, {"id", state_->id}, {"result", std::move(result)}};
  state_->send(dumpJson(frame));
}

void Reply::fail(RpcError error) const {
  if (state_->done) return;
  state_->done = true;
  if (state_->id.is_null()) return;
  state_->send(errorFrame(state_->id, error.code, error.message));
}

ClientId Rpc::connect(SendFn send) {
  ClientId id = nextId_++;
  clients_.emplace(id, std::move(send));
  for (auto& hook : connectHooks_) hook(id);
  return id;
}

void Rpc::disconnect(ClientId id) {
  if (clients_.erase(id) == 0) return;
  for (auto& hook : disconnectHooks_) hook(id);
}

void Rpc::add(std::string method, SyncHandler handler) {
  addAsync(std::move(method), [handler = std::move(handler)](const Json& params, Reply reply, const CallContext& ctx) {
    reply.ok(handler(params, ctx));
  });
}

void Rpc::addAsync(std::string method, AsyncHandler handler) { methods_[std::move(method)] = std::move(handler); }

bool Rpc::has(std::string_view method) const { return methods_.find(method) != methods_.end(); }

void Rpc::handleMessage(ClientId client, std::string_view text) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  SendFn send = it->second;

  auto request = parseJson(text);
  if (!request || !request->is_object()) {
    send(errorFrame(nullptr, -32700, "Parse error"));
    return;
  }
  Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
  auto method = request->find("method");
  if (method == request->end() || !method->is_string()) {
    send(errorFrame(id, -32600, "Invalid Request"));
    return;
  }
  std::string name = method->get<std::string>();
  auto handler = methods_.find(name);
  if (handler == methods_.end()) {
    send(errorFrame(id, -32601, "Method not found: " + name));
    return;
  }
  Json params = request->contains("params") ? (*request)["params"] : Json::object();
  Reply reply(send, id);
  // The one place where exceptions from handlers are caught and turned into errors.
  try {
    handler->second(params, reply, CallContext{client});
  } catch (const InvalidParams& e) {
    reply.fail({-32602, e.what()});
  } catch (const Json::exception& e) {
    reply.fail({-32602, std::string("Invalid params: ") + e.what()});
  } catch (const std::exception& e) {
    logger.error(name, "failed:", e);
    reply.fail({-32603, e.what()});
  }
}

void Rpc::notify(std::string_view method, const Json& params) { notifyExcept(0, method, params); }

void Rpc::notifyExcept(ClientId except, std::string_view method, const Json& params) {
  if (clients_.empty()) return;
  std::string frame = dumpJson(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  // Copy: a send may disconnect a client and change the map.
  auto targets = clients_;
  for (auto& [id, send] : targets) {
    if (id != except) send(frame);
  }
}

void Rpc::notifyClient(ClientId client, std::string_view method, const Json& params) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  it->second(dumpJson(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
}

}  // namespace zv
