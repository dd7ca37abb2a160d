#pragma once
// The bridge: one JSON-RPC 2.0 dispatcher shared by both transports (the desktop
// window's script-message channel and the serve mode's WebSocket).
//
// Handlers run on the app thread. A handler answers with the operation's own result
// record (`success`, `error`, named fields); JSON-RPC errors are kept for calls that
// never reach an operation (unknown method, malformed request, bad parameters, or an
// exception that escaped a handler, which is logged once here).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zv {

using ClientId = std::uint64_t;

struct RpcError {
  int code;
  std::string message;
};

// Thrown by a handler for bad parameters; becomes JSON-RPC error -32602.
struct InvalidParams : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Answers one call, once. Copies share the same call; later answers are ignored.
class Reply {
 public:
  using Send = std::function<void(std::string)>;
  Reply(Send send, Json id);
  void ok(Json result) const;
  void fail(RpcError error) const;
  bool answered() const { return state_->done; }

 private:
  struct State {
    Send send;
    Json id;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

struct CallContext {
  ClientId client;
};

class Rpc {
 public:
  using SendFn = std::function<void(std::string)>;  // called on the app thread
  // Runs the given function once every frame handed to the transport so far has left it
  // (the socket took it). Transports that cannot tell pass none.
  using WhenSentFn = std::function<void(std::function<void()>)>;
  using SyncHandler = std::function<Json(const Json& params, const CallContext&)>;
  using AsyncHandler = std::function<void(const Json& params, Reply reply, const CallContext&)>;

  ClientId connect(SendFn send, WhenSentFn whenSent = nullptr);
  void disconnect(ClientId id);
  std::size_t clientCount() const { return clients_.size(); }

  void add(std::string method, SyncHandler handler);
  void addAsync(std::string method, AsyncHandler handler);
  bool has(std::string_view method) const;

  // Decodes one incoming text frame and answers it through the client's SendFn.
  void handleMessage(ClientId client, std::string_view text);

  // Pushes a notification to every connected client (or all but one).
  void notify(std::string_view method, const Json& params);
  void notifyExcept(ClientId except, std::string_view method, const Json& params);
  void notifyClient(ClientId client, std::string_view method, const Json& params);
  // As notifyClient, with the params already as JSON text (a long list is written out
  // as text rather than built as objects first). The caller vouches that it is JSON.
  void notifyClientText(ClientId client, std::string_view method, std::string_view paramsJson);
  // As notifyClientText, with the params written by `writeParams` straight into the frame
  // that is sent (a row of megabytes is then held once, as that frame). `sizeHint`: about
  // how long the params will be.
  void notifyClientWith(ClientId client, std::string_view method, std::size_t sizeHint,
                        const std::function<void(std::string& out)>& writeParams);
  // Runs `fn` once what was sent to `client` so far has left through its transport.
  // False, and `fn` dropped, when the transport cannot tell or the client is gone.
  bool afterSent(ClientId client, std::function<void()> fn);

  // Called with each client that connects, e.g. to push initial state.
  void onConnect(std::function<void(ClientId)> fn) { connectHooks_.push_back(std::move(fn)); }
  void onDisconnect(std::function<void(ClientId)> fn) { disconnectHooks_.push_back(std::move(fn)); }

 private:
  struct Client {
    SendFn send;
    WhenSentFn whenSent;
  };
  std::map<ClientId, Client> clients_;
  std::map<std::string, AsyncHandler, std::less<>> methods_;
  std::vector<std::function<void(ClientId)>> connectHooks_;
  std::vector<std::function<void(ClientId)>> disconnectHooks_;
  ClientId nextId_ = 1;
};

}  // namespace zv
