#pragma once
// A model client: one request to one model service, streamed or one-shot, with
// retries, the stall time-out and cancellation. Runs on the app thread; the bytes
// come from the shared network thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "providers/http_client.hpp"
#include "providers/model_protocol.hpp"
#include "providers/model_types.hpp"
#include "providers/retry.hpp"

namespace zv::providers {

struct ModelClientContext {
  HttpClient& http;
  Scheduler& scheduler;
  RetryPolicy retry{};
  std::chrono::milliseconds stallTimeout{300000};
};

// Handle of one running call. cancel() ends it: the network request stops, a pending
// retry is dropped and no callback runs afterwards.
class ModelCall {
 public:
  virtual ~ModelCall() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};

struct GenerateOutcome {
  std::optional<GenerateResult> result;
  std::optional<ModelError> error;
};

class ModelClient {
 public:
  ModelClient(ModelClientContext ctx, ModelClientConfig config);

  const ModelClientConfig& config() const { return protocol_->config(); }
  ProviderKind kind() const { return protocol_->kind(); }
  const Protocol& protocol() const { return *protocol_; }

  // Events arrive in order; `onClose` runs once after the last one (finish or error).
  std::shared_ptr<ModelCall> stream(ModelRequest request, EventSink onEvent, std::function<void()> onClose = {});
  std::shared_ptr<ModelCall> generate(ModelRequest request, std::function<void(GenerateOutcome)> done);

 private:
  ModelClientContext ctx_;
  std::shared_ptr<Protocol> protocol_;
};

std::unique_ptr<ModelClient> createModelClient(ModelClientContext ctx, ModelClientConfig config);

// A response's headers as the stored answer keeps them: names in lower case, repeated
// headers joined by ", ", and nothing that carries a secret (cookies, authentication,
// keys, tokens).
Json responseHeadersRecord(const HttpHeaders& headers);

// The error record of an HTTP error answer; the message is the body's error message
// when there is one, else the status text.
ModelError errorFromResponse(const std::string& url, const HttpResult& result, const std::string& body);

}  // namespace zv::providers
