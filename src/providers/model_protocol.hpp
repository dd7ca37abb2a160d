#pragma once
// One protocol per client family: how a model request becomes an HTTP request, how
// a streamed answer becomes events and how a one-shot answer becomes a result. No I/O
// here, so every mapping is testable on its own.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "providers/model_types.hpp"
#include "providers/provider_registry.hpp"

namespace zv::providers {

struct WireRequest {
  std::string url;
  Headers headers;
  Json body;
};

class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual void feed(std::string_view bytes) = 0;
  // End of the body: emits the finish event if the stream did not already.
  virtual void finish() = 0;
};

// A malformed answer of a one-shot call.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Protocol {
 public:
  explicit Protocol(ModelClientConfig config) : config_(std::move(config)) {}
  virtual ~Protocol() = default;

  virtual ProviderKind kind() const = 0;
  // The address a chat request goes to (Gemini names the streamed and the one-shot call apart).
  virtual std::string endpoint(bool stream) const = 0;
  virtual WireRequest build(const ModelRequest& request, bool stream) const = 0;
  virtual std::unique_ptr<StreamDecoder> decoder(EventSink sink) const = 0;
  virtual GenerateResult parse(const Json& body, bool structured) const = 0;
  // Kinds that cannot work without a key refuse before sending anything.
  virtual std::optional<std::string> missingKeyError() const { return std::nullopt; }

  const ModelClientConfig& config() const { return config_; }
  // The options this provider's key names in the request's per-provider options.
  Json optionsFor(const ModelRequest& request) const;
  std::string baseUrl() const;
  Headers defaultHeaders() const;

 protected:
  ModelClientConfig config_;
};

std::unique_ptr<Protocol> makeProtocol(const ModelClientConfig& config);

// The address a streamed chat request of this provider goes to, for the settings page: the
// same protocol that sends the request words it. A model in the path shows as "{model}".
std::string chatEndpointFor(const ProviderRecord& provider);

// Helpers shared by the protocol files.
namespace wire {
std::string str(const Json& j, std::string_view key);
std::optional<long> num(const Json& j, std::string_view key);
const Json* obj(const Json& j, std::string_view key);
std::string joinText(const ModelMessage& m);
// Splits "data:<media>;base64,<data>" into media type and data; passes plain base64 through.
std::pair<std::string, std::string> splitDataUrl(const std::string& url, const std::string& fallbackMedia);
std::string toolOutputText(const Json& output);
// Collects the full text of a one-shot answer and applies structured parsing.
void finishStructured(GenerateResult& r, bool structured);
}  // namespace wire

std::unique_ptr<Protocol> makeChatCompletionsProtocol(const ModelClientConfig& config, bool deepseek);
std::unique_ptr<Protocol> makeResponsesProtocol(const ModelClientConfig& config);
std::unique_ptr<Protocol> makeAnthropicProtocol(const ModelClientConfig& config);
std::unique_ptr<Protocol> makeGeminiProtocol(const ModelClientConfig& config);
std::unique_ptr<Protocol> makeOllamaProtocol(const ModelClientConfig& config);

}  // namespace zv::providers
