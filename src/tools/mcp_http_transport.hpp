#pragma once
// MCP over streamable HTTP: each JSON-RPC message is one POST to the server's address,
// answered with one JSON message or an event stream. Event streams are read as they
// arrive and the first event carrying a `result` answers the request, so a server that
// keeps its stream open afterwards cannot hang the call. Requests go through the
// core's libcurl thread.
#include <memory>
#include <string>

#include "tools/mcp_transport.hpp"

namespace zv {
class HttpClient;
}

namespace zv::tools {

class McpHttpTransport : public McpTransport {
 public:
  McpHttpTransport(HttpClient& http, std::string url, NamedValues headers);
  ~McpHttpTransport() override;

  CallId request(const std::string& method, Json params, std::chrono::milliseconds timeout, Done done) override;
  void notify(const std::string& method, Json params, std::function<void()> sent) override;
  void cancel(CallId id) override;
  void close() override;

  const std::optional<std::string>& sessionId() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reads one event stream for one request (Algorithm of the transport): feed bytes as they
// come, `finish` at the end. Exposed for tests.
class McpEventStreamReader {
 public:
  // Feeds bytes; true once an answer (result or error) was found.
  bool feed(std::string_view bytes);
  // The end of the stream: flushes the last event, then tries the whole text as JSON.
  void finish();
  bool answered() const { return answer_.has_value(); }
  const std::optional<McpReply>& answer() const { return answer_; }
  const std::string& raw() const { return raw_; }

 private:
  void line(std::string_view text);
  void endEvent();

  std::string raw_;
  std::string partial_;  // an unfinished line
  std::string data_;
  bool hasData_ = false;
  std::optional<McpReply> answer_;
};

}  // namespace zv::tools
