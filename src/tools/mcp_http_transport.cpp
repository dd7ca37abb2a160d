/*
 * Sends each MCP JSON-RPC request and notification as one POST through the shared HttpClient and
 * turns the answer into an McpReply. A request's handlers share one Progress record. onHead
 * records the session id and picks plain JSON or event stream by Content-Type, onData buffers the
 * JSON body or feeds an McpEventStreamReader, and onComplete settles whatever onData did not. The
 * transport's State lives in a shared_ptr that the handlers reach only through weak_ptr, and the
 * destructor cancels every running request and notification. A session id taken from any answer is
 * sent back on later posts until close clears it.
 */
#include "tools/mcp_http_transport.hpp"

#include <map>

#include "providers/http_client.hpp"
#include "util/log.hpp"

namespace zv::tools {

namespace {

const log::Logger logger("McpHttpTransport");

// Compares header names byte by byte, ignoring ASCII case; different lengths never match, so
// "accept" equals "Accept" but "Accept " does not.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Header text from the user never spans lines: a line break would start a header of its own.
std::string oneLine(std::string text) {
  // Each CR or LF becomes a space, so a value "a\nB: c" is sent as the single header value "a B:
  // c".
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// Removes every existing header with the same name in any case, then appends the new one, so a
// configured header set later replaces a default set earlier in post.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequal(it->first, name)) it = headers.erase(it);
    else ++it;
  }
  headers.emplace_back(oneLine(name), oneLine(value));
}

// Shortens text for messages to at most `bytes` bytes without splitting a UTF-8 character.
// Example: a three-byte character at offsets 199 to 201 with bytes = 200 finds text[200] is a
// continuation byte, steps back to n = 199 and keeps 199 bytes.
std::string cut(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // whole characters only
  return text.substr(0, n);
}

// Takes the error's `message` as text, or its JSON dump when it is not a string. An object without
// `message` gives "undefined", and a non-object error is used as text or dumped.
std::string errorMessage(const Json& error) {
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end()) return m->is_string() ? m->get<std::string>() : m->dump();
    return "undefined";
  }
  return error.is_string() ? error.get<std::string>() : error.dump();
}

// A whole JSON answer (not an event stream).
McpReply fromJsonBody(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed) return McpReply{false, {}, "MCP response is not JSON: " + cut(body, 200)};
  if (parsed->is_object() && parsed->contains("error")) {
    const Json& e = (*parsed)["error"];
    // The code is dumped as JSON, so a numeric -32600 reads -32600 and a string code keeps its
    // quotes.
    std::string code = e.is_object() && e.contains("code") ? dumpJson(e["code"]) : "undefined";
    return McpReply{false, {}, "MCP error: " + errorMessage(e) + " (code: " + code + ")"};
  }
  Json result = parsed->is_object() && parsed->contains("result") ? (*parsed)["result"] : Json();
  return McpReply{true, std::move(result), {}};
}

}  // namespace

// ---- event streams ----

bool McpEventStreamReader::feed(std::string_view bytes) {
  // Bytes after an answer are ignored. Every byte goes to raw_ for finish's fallback and for the
  // log, while partial_ holds text not yet ended by a newline. Once an answer appears the rest of
  // partial_ is dropped. Otherwise only the consumed lines are erased, so a line split across two
  // feeds is completed by the next one.
  if (answer_) return true;
  raw_.append(bytes);
  partial_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; !answer_ && (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    line(std::string_view(partial_).substr(start, nl - start));
  partial_.erase(0, answer_ ? partial_.size() : start);
  return answer_.has_value();
}

void McpEventStreamReader::line(std::string_view text) {
  // Only `data:` fields count, with or without one space after the colon. Consecutive data lines
  // are joined with no separator, and fields such as `event:` or `id:` are ignored.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.starts_with("data: ")) {
    data_.append(text.substr(6));
    hasData_ = true;
  } else if (text.starts_with("data:")) {
    data_.append(text.substr(5));
    hasData_ = true;
  } else if (text.empty() && hasData_) {
    endEvent();
  }
}

void McpEventStreamReader::endEvent() {
  // The buffer is reset before parsing, so the next event starts empty even when this one is not
  // JSON.
  std::string data = std::move(data_);
  data_.clear();
  hasData_ = false;
  auto parsed = parseJson(data);
  if (!parsed) {
    logger.warn("SSE 数据不是 JSON:", data);
    return;
  }
  logger.debug("SSE 消息:", *parsed);
  // Non-objects, and objects with neither `error` nor `result` such as server notifications, leave
  // no answer and reading goes on.
  if (!parsed->is_object()) return;
  if (parsed->contains("error")) {
    answer_ = McpReply{false, {}, "MCP error: " + errorMessage((*parsed)["error"])};
  } else if (parsed->contains("result")) {
    answer_ = McpReply{true, (*parsed)["result"], {}};
  }
}

// Order matters: first the unterminated last line, then an event that lacked its closing blank
// line, and only if still unanswered the whole raw text parsed as one JSON message. If all of
// these fail, the reply is an error quoting 200 bytes of the stream.
void McpEventStreamReader::finish() {
  if (answer_) return;
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  if (!answer_ && hasData_) endEvent();
  if (answer_) return;
  if (auto parsed = parseJson(raw_); parsed && parsed->is_object()) {
    if (parsed->contains("error")) {
      answer_ = McpReply{false, {}, "MCP error: " + errorMessage((*parsed)["error"])};
      return;
    }
    if (parsed->contains("result")) {
      answer_ = McpReply{true, (*parsed)["result"], {}};
      return;
    }
  }
  answer_ = McpReply{false, {}, "No valid response in SSE stream. Raw: " + cut(raw_, 200)};
}

// ---- the transport ----

struct McpHttpTransport::State {
  HttpClient& http;
  std::string url;
  NamedValues headers;
  // requestId numbers the JSON-RPC messages on the wire, while nextCall numbers the calls handed
  // to callers; the two counters are independent.
  std::int64_t requestId = 0;
  std::optional<std::string> sessionId;
  CallId nextCall = 1;
  std::map<CallId, HttpClient::RequestId> calls;  // running requests by call
  // Running notification posts by HTTP id; only the keys are used, to drop and cancel them.
  std::map<HttpClient::RequestId, CallId> notifications;

  State(HttpClient& h, std::string u, NamedValues hs) : http(h), url(std::move(u)), headers(std::move(hs)) {}

  // The fixed Content-Type and Accept go in first, then configured headers replace any of the same
  // name, and the session header is set last so a configured header cannot override it.
  HttpRequest post(const Json& message, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = dumpJson(message);
    r.stallTimeout = std::chrono::milliseconds(0);
    r.timeout = timeout;
    setHeader(r.headers, "Content-Type", "application/json");
    setHeader(r.headers, "Accept", "application/json, text/event-stream");
    for (const auto& [name, value] : headers) setHeader(r.headers, name, value);
    if (sessionId) setHeader(r.headers, "Mcp-Session-Id", *sessionId);
    return r;
  }

  void noteSession(const HttpHeaders& h) {
    // An answer without the header keeps the previous session id; only a non-empty value replaces
    // it.
    std::string id = findHeader(h, "Mcp-Session-Id");
    if (!id.empty()) sessionId = id;
  }
};

McpHttpTransport::McpHttpTransport(HttpClient& http, std::string url, NamedValues headers)
    : state_(std::make_shared<State>(http, std::move(url), std::move(headers))) {}

McpHttpTransport::~McpHttpTransport() {
  // Cancels every running request and notification post through the client before the State
  // reference is released.
  for (auto& [call, id] : state_->calls) state_->http.cancel(id);
  for (auto& [id, call] : state_->notifications) state_->http.cancel(id);
}

const std::optional<std::string>& McpHttpTransport::sessionId() const { return state_->sessionId; }

McpTransport::CallId McpHttpTransport::request(const std::string& method, Json params,
                                               std::chrono::milliseconds timeout, Done done) {
  auto& s = *state_;
  // The pre-increment makes the first message id 1.
  Json message{{"jsonrpc", "2.0"}, {"id", ++s.requestId}, {"method", method}, {"params", std::move(params)}};
  CallId call = s.nextCall++;

  // One request's progress, shared by its handlers.
  struct Progress {
    Done done;
    bool eventStream = false;
    bool finished = false;
    McpEventStreamReader events;
    std::string body;
  };
  auto p = std::make_shared<Progress>();
  p->done = std::move(done);
  std::weak_ptr<State> weak = state_;
  // Settles a call only once, because later handlers see finished set. It drops the call from the
  // map and cancels its HTTP request, which ends a stream the server keeps open after answering,
  // and then calls done even if the transport is gone.
  auto finish = [weak, p, call](McpReply reply) {
    if (p->finished) return;
    p->finished = true;
    if (auto st = weak.lock()) {
      if (auto it = st->calls.find(call); it != st->calls.end()) {
        st->http.cancel(it->second);  // a stream left open after its answer
        st->calls.erase(it);
      }
    }
    p->done(std::move(reply));
  };

  HttpHandlers h;
  h.onHead = [weak, p, finish](const HttpResponseHead& head) {
    auto st = weak.lock();
    if (!st) return;
    st->noteSession(head.headers);  // before the status: an error answer may set it too
    // A status outside 200 to 299 fails the call with the status line, and any body that follows
    // is ignored because finished is now set.
    if (head.status < 200 || head.status > 299) {
      finish(McpReply{false, {}, "MCP request failed: " + std::to_string(head.status) + " " + head.statusText});
      return;
    }
    // Matched as a substring, so "text/event-stream; charset=utf-8" still counts as a stream.
    p->eventStream = findHeader(head.headers, "Content-Type").find("text/event-stream") != std::string::npos;
  };
  h.onData = [p, finish](std::string_view bytes) {
    if (p->finished) return;
    if (!p->eventStream) {
      p->body.append(bytes);
      return;
    }
    // The first event carrying result or error answers at once, without waiting for the stream to
    // end.
    if (p->events.feed(bytes)) {
      logger.debug("SSE 响应:", cut(p->events.raw(), 500));
      finish(*p->events.answer());
    }
  };
  h.onComplete = [p, finish, method, timeout](const HttpResult& r) {
    if (p->finished) return;
    // A timeout is checked before the general failure so the text names the method and its limit;
    // other failures pass on the client's error text.
    if (r.outcome == HttpResult::Outcome::TimedOut) return finish(McpReply{false, {}, timeoutText(method, timeout)});
    if (!r.ok()) return finish(McpReply{false, {}, r.error});
    if (p->eventStream) {
      p->events.finish();
      logger.debug("SSE 响应:", cut(p->events.raw(), 500));
      return finish(*p->events.answer());
    }
    finish(fromJsonBody(p->body));
  };
  s.calls[call] = s.http.start(s.post(message, timeout), std::move(h));
  return call;
}

void McpHttpTransport::notify(const std::string& method, Json params, std::function<void()> sent) {
  auto& s = *state_;
  Json message{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  // Holds the callback in one shared slot that fire empties on first use, so sent runs once
  // whether the head or the completion comes first.
  auto once = std::make_shared<std::function<void()>>(std::move(sent));
  auto fire = [once] {
    if (!*once) return;
    auto f = std::move(*once);
    *once = nullptr;
    f();
  };
  std::weak_ptr<State> weak = state_;
  // Shared so handlers built before start returns can later read the request's id.
  auto id = std::make_shared<HttpClient::RequestId>(0);
  HttpHandlers h;
  h.onHead = [weak, method, fire, id](const HttpResponseHead& head) {
    auto st = weak.lock();
    if (!st) return;
    st->noteSession(head.headers);
    if (head.status < 200 || head.status > 299)
      logger.warn("通知 " + method + " 失败: " + std::to_string(head.status) + " " + head.statusText);
    // The body of a notification's answer is never read.
    st->notifications.erase(*id);
    // The post is cancelled as soon as the head arrives, so the notification counts as sent
    // without waiting for a body.
    st->http.cancel(*id);
    fire();
  };
  h.onComplete = [weak, method, fire, id](const HttpResult& r) {
    if (auto st = weak.lock()) st->notifications.erase(*id);
    if (!r.ok()) logger.warn("通知 " + method + " 失败:", r.error);
    fire();
  };
  *id = s.http.start(s.post(message, std::chrono::seconds(15)), std::move(h));
  s.notifications[*id] = 0;
}

void McpHttpTransport::cancel(CallId id) {
  // Unknown or already settled calls are ignored, since finish removes each call from the map.
  auto it = state_->calls.find(id);
  if (it == state_->calls.end()) return;
  state_->http.cancel(it->second);
  state_->calls.erase(it);
}

// Only forgets the session id; running requests go on, and the next post carries no session
// header.
void McpHttpTransport::close() { state_->sessionId.reset(); }

}  // namespace zv::tools
