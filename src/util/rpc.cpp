/*
 * Dispatches JSON-RPC 2.0 frames from connected clients to registered method handlers and sends
 * result or error frames back through each client's send function. handleMessage turns away
 * oversized, too deeply nested, unparsable or malformed frames before it looks up the method. It
 * then calls the handler with a Reply that answers at most once and stays silent for
 * notifications. connect and disconnect fill and empty the client map and run their hooks. The
 * notify family builds notification frames, and notifyClientWith writes the parameters straight
 * into the frame text. Nothing here takes a lock, so calls must come from one thread at a time.
 */
#include "util/rpc.hpp"

#include "util/failure_keys.hpp"
#include "util/json_depth.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/rpc_limits.hpp"

namespace zv {

namespace {
const log::Logger logger("Bridge");

// End of the JSON value starting at `pos` (strings and nesting followed, nothing else
// checked), or npos.
std::size_t skipValue(std::string_view text, std::size_t pos) {
  // Works on raw text: a string ends at its first unescaped quote, a backslash skips the next
  // byte, and brackets count depth. A scalar at depth 0 ends at the next comma, whitespace or
  // closing bracket. e.g. from the '[' of [1,"]"] the quoted "]" is skipped, and the result is
  // just past the last ']'.
  std::size_t depth = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') ++pos;
      }
      if (pos >= text.size()) return std::string_view::npos;
      if (depth == 0) return pos + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // A scalar running into the closing brace of its object, e.g. the 5 in {"id":5}, ends here
      // without consuming it.
      if (depth == 0) return pos;  // the end of the enclosing value
      if (--depth == 0) return pos + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return pos;
    }
  }
  // At the end of the text a bare scalar such as 42 is complete; an unclosed array or object gives
  // npos.
  return depth == 0 ? pos : std::string_view::npos;
}

// The top-level "id" of a frame too large to parse whole (parsing tens of megabytes takes
// seconds); null when it cannot be found cheaply.
Json findId(std::string_view text) {
  auto ws = [&](std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
    return pos;
  };
  // Only the outermost object's keys are walked, each value skipped without parsing. The key is
  // compared as raw text with its quotes, so only the literal "id" spelling matches. Any
  // unexpected character ends the search with null, and the error frame then carries a null id.
  std::size_t pos = ws(0);
  if (pos >= text.size() || text[pos] != '{') return nullptr;
  pos = ws(pos + 1);
  while (pos < text.size() && text[pos] == '"') {
    std::size_t keyEnd = skipValue(text, pos);
    if (keyEnd == std::string_view::npos) return nullptr;
    std::string_view key = text.substr(pos, keyEnd - pos);
    pos = ws(keyEnd);
    if (pos >= text.size() || text[pos] != ':') return nullptr;
    std::size_t valueStart = ws(pos + 1);
    std::size_t valueEnd = skipValue(text, valueStart);
    if (valueEnd == std::string_view::npos) return nullptr;
    if (key == "\"id\"") {
      auto id = parseJson(text.substr(valueStart, valueEnd - valueStart));
      // Only the small id value is parsed; an id that is an object, an array or unparsable gives
      // null.
      return id && (id->is_string() || id->is_number()) ? *id : Json(nullptr);
    }
    pos = ws(valueEnd);
    if (pos >= text.size() || text[pos] != ',') return nullptr;
    pos = ws(pos + 1);
  }
  return nullptr;
}

std::string errorFrame(const Json& id, int code, std::string_view message) {
  Json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return dumpJson(frame);
}
}  // namespace

// The state is shared, so every copy of a Reply (one a handler keeps to answer later) sees the
// same done flag, and only the first ok or fail has any effect.
Reply::Reply(Send send, Json id) : state_(std::make_shared<State>(State{std::move(send), std::move(id)})) {}

void Reply::ok(Json result) const {
  if (state_->done) return;
  state_->done = true;
  if (state_->id.is_null()) return;  // a notification from the client wants no answer
  addFailureKey(result);
  Json frame = {{"jsonrpc", "2.0"}, {"id", state_->id}, {"result", std::move(result)}};
  state_->send(dumpJson(frame));
}

void Reply::fail(RpcError error) const {
  if (state_->done) return;
  state_->done = true;
  if (state_->id.is_null()) return;
  state_->send(errorFrame(state_->id, error.code, error.message));
}

ClientId Rpc::connect(SendFn send, WhenSentFn whenSent) {
  // Hooks run after the client is in the map, so a hook can already send to it.
  ClientId id = nextId_++;
  clients_.emplace(id, Client{std::move(send), std::move(whenSent)});
  for (auto& hook : connectHooks_) hook(id);
  return id;
}

void Rpc::disconnect(ClientId id) {
  // Hooks run only for a client that was present, so disconnecting the same id twice runs them
  // once.
  if (clients_.erase(id) == 0) return;
  for (auto& hook : disconnectHooks_) hook(id);
}

void Rpc::add(std::string method, SyncHandler handler) {
  // A sync handler becomes an async one that answers at once with its return value; what it throws
  // passes out to handleMessage's catch.
  addAsync(std::move(method), [handler = std::move(handler)](const Json& params, Reply reply, const CallContext& ctx) {
    reply.ok(handler(params, ctx));
  });
}

// Registering a method again replaces the earlier handler.
void Rpc::addAsync(std::string method, AsyncHandler handler) { methods_[std::move(method)] = std::move(handler); }

bool Rpc::has(std::string_view method) const { return methods_.find(method) != methods_.end(); }

void Rpc::handleMessage(ClientId client, std::string_view text) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // Copied so the send stays callable even if a handler disconnects this client during the call.
  SendFn send = it->second.send;

  if (text.size() > kMaxMessageBytes) {
    // Checked before any parsing; findId still tries to name the id so the client can match the
    // error to its call. The MB figure is the limit divided by 1024 * 1024, truncated.
    send(errorFrame(findId(text), -32600, "The message is larger than " + std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MB"));
    return;
  }
  // The depth is checked on the raw text, so deeply nested input is turned away before parseJson
  // sees it.
  if (!withinJsonDepth(text, kMaxJsonDepth)) {
    send(errorFrame(nullptr, -32700, "Parse error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    return;
  }
  auto request = parseJson(text);
  if (!request || !request->is_object()) {
    send(errorFrame(nullptr, -32700, "Parse error"));
    return;
  }
  // A missing id counts as null, which makes the call a notification: the handler still runs, but
  // the Reply sends nothing. Errors found before this point go out with a null id.
  Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
  if (!id.is_string() && !id.is_number() && !id.is_null()) {
    send(errorFrame(nullptr, -32600, "Invalid Request: \"id\" must be a string, a number or null"));
    return;
  }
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
  // Moved out since the request is not used again; missing params become an empty object.
  Json params = request->contains("params") ? std::move((*request)["params"]) : Json::object();
  Reply reply(send, id);
  // The one place where exceptions from handlers are caught and turned into errors.
  try {
    // An async handler may return before answering; what it throws after this call returns is not
    // caught here. If it answered and then threw, the fail below is ignored because done is
    // already set.
    handler->second(params, reply, CallContext{client});
  } catch (const InvalidParams& e) {
    reply.fail({-32602, e.what()});
  } catch (const Json::exception& e) {
    // The library's own text speaks of its internals, not of the caller's fields.
    logger.debug(name, "got parameters of the wrong type:", e);
    reply.fail({-32602, "Invalid params: a field has the wrong type"});
  } catch (const std::exception& e) {
    logger.error(name, "failed:", e);
    reply.fail({-32603, e.what()});
  }
}

// 0 is the excluded id, so every client whose id is not 0 receives the notification.
void Rpc::notify(std::string_view method, const Json& params) { notifyExcept(0, method, params); }

void Rpc::notifyExcept(ClientId except, std::string_view method, const Json& params) {
  if (clients_.empty()) return;
  // Serialised once; each target is sent the same text.
  std::string frame = dumpJson(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  // Copy: a send may disconnect a client and change the map.
  auto targets = clients_;
  // A client disconnected by an earlier send in this loop still gets the frame through the copy.
  for (auto& [id, target] : targets) {
    if (id != except) target.send(frame);
  }
}

void Rpc::notifyClient(ClientId client, std::string_view method, const Json& params) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  it->second.send(dumpJson(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
}

void Rpc::notifyClientText(ClientId client, std::string_view method, std::string_view paramsJson) {
  // paramsJson goes into the frame verbatim, so it must already be valid JSON text.
  notifyClientWith(client, method, paramsJson.size(), [&](std::string& out) { out += paramsJson; });
}

void Rpc::notifyClientWith(ClientId client, std::string_view method, std::size_t sizeHint,
                           const std::function<void(std::string& out)>& writeParams) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  std::string frame;
  // The extra 48 bytes cover the fixed frame text and the quotes around the method, so a good
  // sizeHint means one allocation.
  frame.reserve(sizeHint + method.size() + 48);
  frame += R"({"jsonrpc":"2.0","method":)";
  appendJsonString(frame, method);
  frame += R"(,"params":)";
  writeParams(frame);
  frame += '}';
  it->second.send(std::move(frame));
}

bool Rpc::afterSent(ClientId client, std::function<void()> fn) {
  auto it = clients_.find(client);
  // False when the client is gone or gave no whenSent at connect; fn is then not run, and the
  // caller must handle that.
  if (it == clients_.end() || !it->second.whenSent) return false;
  it->second.whenSent(std::move(fn));
  return true;
}

}  // namespace zv
