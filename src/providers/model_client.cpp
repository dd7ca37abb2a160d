/*
 * Runs one model request per call object, streamed or one-shot. begin() refuses early when the
 * protocol reports a missing key, builds the wire request once, and then each attempt() POSTs it.
 * onHead decides whether the bytes go to a stream decoder or into a buffer. onComplete then
 * retries retryable error statuses through the scheduler, or turns the buffered body into a result
 * or an error. fail() and close() end the call; because every handler checks active_ first, at
 * most one terminal callback runs, and none runs after cancel().
 */
#include "providers/model_client.hpp"

#include "util/log.hpp"

namespace zv::providers {

namespace {

const log::Logger logger("ModelClient");

// Accepts both {"error":"text"} and {"error":{"message":"text"}}. Any other shape, or a body that
// is not JSON, gives "" so the caller falls back to status text.
std::string errorMessageFromBody(const std::string& body) {
  auto j = parseJson(body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("error");
  if (it == j->end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) return m->get<std::string>();
  }
  return {};
}

ModelError networkError(const std::string& url, const HttpResult& r) {
  ModelError e;
  e.url = url;
  e.status = r.status;
  e.headers = r.headers;
  e.message = r.error.empty() ? "Network error" : r.error;
  return e;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Headers that carry credentials or session state: cookies, authentication, keys, tokens.
// Rate-limit headers that count tokens ("x-ratelimit-remaining-tokens") are only numbers.
bool secretBearing(const std::string& lowerName) {
  // Matching is by substring, so "x-api-key", "set-cookie" and "proxy-authorization" are all
  // dropped.
  for (std::string_view part : {"cookie", "auth", "secret", "password", "session", "key", "signature", "credential"})
    if (contains(lowerName, part)) return true;
  return contains(lowerName, "token") && !contains(lowerName, "ratelimit");
}

}  // namespace

Json responseHeadersRecord(const HttpHeaders& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) {
    std::string lower;
    // Only ASCII letters are folded, so "Set-Cookie" becomes "set-cookie" before the secret check
    // and the duplicate lookup.
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.empty() || secretBearing(lower)) continue;
    // Repeated headers are joined the way the Fetch API's Headers joins them.
    if (auto it = out.find(lower); it != out.end())
      *it = it->get<std::string>() + ", " + value;
    else
      out[lower] = value;
  }
  return out;
}

ModelError errorFromResponse(const std::string& url, const HttpResult& result, const std::string& body) {
  ModelError e;
  e.url = url;
  e.status = result.status;
  e.headers = result.headers;
  e.body = body;
  e.retryable = isRetryableStatus(result.status);
  e.message = errorMessageFromBody(body);
  // The fallback chain is the body's error message, then the response's own status text, then the
  // standard text for the code. If all are empty, a 599 becomes "HTTP 599".
  if (e.message.empty()) e.message = result.statusText.empty() ? std::string(statusText(result.status)) : result.statusText;
  if (e.message.empty()) e.message = "HTTP " + std::to_string(result.status);
  return e;
}

// One call, through its attempts. Lives as long as a callback may still need it.
class CallImpl : public ModelCall, public std::enable_shared_from_this<CallImpl> {
 public:
  CallImpl(ModelClientContext ctx, std::shared_ptr<Protocol> protocol, ModelRequest request, bool streamed)
      : ctx_(ctx), protocol_(std::move(protocol)), request_(std::move(request)), streamed_(streamed) {}

  EventSink onEvent;
  std::function<void()> onClose;
  std::function<void(GenerateOutcome)> onDone;

  // Clearing active_ makes every later head, data, completion or timer callback return early, so
  // neither onDone nor onClose runs after a cancel.
  void cancel() override {
    if (!active_) return;
    active_ = false;
    if (httpId_) ctx_.http.cancel(httpId_);
    if (timer_) ctx_.scheduler.cancel(timer_);
    httpId_ = 0;
    timer_ = 0;
  }
  bool active() const override { return active_; }

  // A missing key fails before any network request. For a streamed call this still arrives as an
  // Error event followed by onClose.
  void begin() {
    if (auto missing = protocol_->missingKeyError()) {
      ModelError e;
      e.message = *missing;
      fail(std::move(e));
      return;
    }
    wire_ = protocol_->build(request_, streamed_);
    attempt();
  }

 private:
  // Each retry starts clean: the buffered body, the decoder and the streaming flag are reset so no
  // bytes from an earlier attempt leak in. The handlers hold a strong reference, which keeps the
  // call alive while the request is pending.
  void attempt() {
    ++attempts_;
    body_.clear();
    decoder_.reset();
    streaming_ = false;
    HttpRequest req;
    req.method = "POST";
    req.url = wire_.url;
    req.headers = wire_.headers;
    req.body = dumpJson(wire_.body);
    req.stallTimeout = ctx_.stallTimeout;
    auto self = shared_from_this();
    HttpHandlers h;
    h.onHead = [self](const HttpResponseHead& head) { self->onHead(head); };
    h.onData = [self](std::string_view bytes) { self->onData(bytes); };
    h.onComplete = [self](const HttpResult& r) { self->onComplete(r); };
    httpId_ = ctx_.http.start(std::move(req), std::move(h));
  }

  void onHead(const HttpResponseHead& head) {
    if (!active_) return;
    // Only a 2xx streamed answer gets a decoder. An error answer to a streamed call is buffered
    // and handled in onComplete like a one-shot error, so it can be retried too.
    if (streamed_ && head.status >= 200 && head.status < 300) {
      streaming_ = true;
      // The decoder is owned by the call, so its sink holds only a weak reference to avoid a
      // cycle. The Finish event is stamped with the filtered headers of this response.
      auto self = weak_from_this();
      decoder_ = protocol_->decoder([self, headers = responseHeadersRecord(head.headers)](const StreamEvent& ev) {
        auto s = self.lock();
        if (!s || !s->active_ || !s->onEvent) return;
        if (ev.type != StreamEvent::Type::Finish) return s->onEvent(ev);
        StreamEvent finish = ev;
        finish.headers = headers;
        s->onEvent(finish);
      });
    }
  }

  void onData(std::string_view bytes) {
    if (!active_) return;
    if (streaming_) {
      decoder_->feed(bytes);
    } else {
      body_.append(bytes);
    }
  }

  void onComplete(const HttpResult& r) {
    // Cleared first so that a cancel() after completion does not cancel an id that has already
    // finished.
    httpId_ = 0;
    if (!active_) return;
    if (streaming_) {
      if (!r.ok()) {
        // The connection broke or went silent mid-stream.
        ModelError e = networkError(wire_.url, r);
        fail(std::move(e));
        return;
      }
      decoder_->finish();
      close();
      return;
    }
    if (!r.ok()) {
      fail(networkError(wire_.url, r));
      return;
    }
    if (r.status < 200 || r.status >= 300) {
      ModelError e = errorFromResponse(wire_.url, r, body_);
      // attempts_ counts the first try. With maxRetries 2, failures on attempts 1 and 2 schedule a
      // retry (delay index 0, then 1), and a third failure gives up as "Failed after 3 attempts.
      // Last error: …".
      if (e.retryable && attempts_ <= ctx_.retry.maxRetries) {
        auto delay = retryDelay(ctx_.retry, attempts_ - 1, r.headers);
        logger.warn("Request to", wire_.url, "failed with status", r.status, "- retrying in", delay.count(), "ms");
        lastError_ = e.message;
        auto self = shared_from_this();
        timer_ = ctx_.scheduler.after(delay, [self] {
          self->timer_ = 0;
          if (self->active_) self->attempt();
        });
        return;
      }
      if (attempts_ > 1)
        e.message = "Failed after " + std::to_string(attempts_) + " attempts. Last error: " + e.message;
      fail(std::move(e));
      return;
    }
    // One-shot success.
    auto j = parseJson(body_);
    if (!j) {
      ModelError e;
      e.url = wire_.url;
      e.status = r.status;
      e.headers = r.headers;
      e.body = body_;
      e.message = "Invalid JSON response";
      fail(std::move(e));
      return;
    }
    // parse may throw, for example a ProtocolError when a structured answer holds no object; that
    // becomes an ordinary failure. active_ is cleared before onDone, so the handle already reports
    // inactive inside the callback.
    try {
      GenerateResult result = protocol_->parse(*j, request_.schema.has_value());
      active_ = false;
      if (onDone) onDone(GenerateOutcome{std::move(result), std::nullopt});
    } catch (const std::exception& ex) {
      ModelError e;
      e.url = wire_.url;
      e.status = r.status;
      e.headers = r.headers;
      e.body = body_;
      e.message = ex.what();
      fail(std::move(e));
    }
  }

  // Streamed calls report failure as an Error event and then close; one-shot calls report it
  // through onDone. The active_ guard keeps a second failure from reporting again.
  void fail(ModelError e) {
    if (!active_) return;
    if (streamed_) {
      StreamEvent ev;
      ev.type = StreamEvent::Type::Error;
      ev.error = std::make_shared<ModelError>(std::move(e));
      if (onEvent) onEvent(ev);
      close();
    } else {
      active_ = false;
      if (onDone) onDone(GenerateOutcome{std::nullopt, std::move(e)});
    }
  }

  void close() {
    if (!active_) return;
    active_ = false;
    if (onClose) onClose();
  }

  ModelClientContext ctx_;
  std::shared_ptr<Protocol> protocol_;
  ModelRequest request_;
  bool streamed_;
  WireRequest wire_;
  bool active_ = true;
  bool streaming_ = false;
  int attempts_ = 0;
  std::string lastError_;
  std::string body_;
  std::unique_ptr<StreamDecoder> decoder_;
  HttpClient::RequestId httpId_ = 0;
  Scheduler::TimerId timer_ = 0;
};

ModelClient::ModelClient(ModelClientContext ctx, ModelClientConfig config)
    : ctx_(ctx), protocol_(makeProtocol(config)) {
  // Non-empty keys are registered with log::addSecret when the client is built, before any of its
  // calls runs.
  if (config.apiKey && !config.apiKey->empty()) log::addSecret(*config.apiKey);
}

std::shared_ptr<ModelCall> ModelClient::stream(ModelRequest request, EventSink onEvent, std::function<void()> onClose) {
  // Callbacks are set before begin() because begin can fail synchronously and invoke them.
  auto call = std::make_shared<CallImpl>(ctx_, protocol_, std::move(request), true);
  call->onEvent = std::move(onEvent);
  call->onClose = std::move(onClose);
  call->begin();
  return call;
}

std::shared_ptr<ModelCall> ModelClient::generate(ModelRequest request, std::function<void(GenerateOutcome)> done) {
  auto call = std::make_shared<CallImpl>(ctx_, protocol_, std::move(request), false);
  call->onDone = std::move(done);
  call->begin();
  return call;
}

std::unique_ptr<ModelClient> createModelClient(ModelClientContext ctx, ModelClientConfig config) {
  return std::make_unique<ModelClient>(ctx, std::move(config));
}

}  // namespace zv::providers
