#pragma once
// Every outbound HTTP request goes through one libcurl multi handle on its own
// network thread. Response bytes are posted to the app thread as they arrive, so
// handlers always run on the app thread, in order: onHead once, onData per chunk,
// onComplete last (exactly once, unless the caller cancelled).
//
// A request that receives no byte for `stallTimeout` is ended with a stall error, so
// a silent server cannot hang a stream forever. Only http and https are spoken.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

class Loop;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; empty when absent.
std::string findHeader(const HttpHeaders& headers, std::string_view name);
// Reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string_view statusText(long status);
// Whether a numeric IPv4 or IPv6 address is on the public internet: not loopback,
// private, shared, link-local, multicast, reserved or unspecified.
bool isPublicAddress(std::string_view numericAddress);
// The error code of a request refused by publicAddressesOnly.
inline constexpr const char* kNotPublicErrorCode = "ENOTPUBLIC";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // No byte received for this long ends the request (0 turns it off).
  std::chrono::milliseconds stallTimeout{300000};
  // Whole-request limit (0 = none); the page reader and repositories use their own.
  std::chrono::milliseconds timeout{0};
  bool followRedirects = false;
  // Connect only to public internet addresses: for addresses taken from untrusted text
  // (an answer's images), so it cannot make this computer reach itself or its local
  // network. Checked on the address actually connected, redirects and DNS included, and
  // again before every request goes out, since a redirect may reuse a connection another
  // request left open (to a model service on this computer, say). Such requests never
  // leave a connection behind for others either.
  bool publicAddressesOnly = false;
  // Large bodies go straight between the network thread and a file, so memory stays flat
  // whatever their size. `bodyFile` is sent as the request body (with its length);
  // `responseFile` is created (mode 0600) or truncated and receives the response body
  // instead of onData. A file that cannot be read or written ends the request with
  // errorCode "ENOSPC" (disk full) or "EFILE".
  std::string bodyFile;
  std::string responseFile;
};

struct HttpResponseHead {
  long status = 0;
  std::string statusText;
  HttpHeaders headers;
};

struct HttpResult {
  enum class Outcome { Ok, NetworkError, Stalled, TimedOut };
  Outcome outcome = Outcome::Ok;
  long status = 0;  // 0 when no answer arrived
  std::string statusText;
  HttpHeaders headers;
  std::string error;      // set unless Ok
  std::string errorCode;  // "ECONNREFUSED", "ENOTFOUND", "ETIMEDOUT", "ESTALLED" or a curl code name
  bool ok() const { return outcome == Outcome::Ok; }
};

struct HttpHandlers {
  std::function<void(const HttpResponseHead&)> onHead;
  std::function<void(std::string_view)> onData;
  std::function<void(const HttpResult&)> onComplete;
  // Bytes sent and received so far with the totals when known (0 otherwise), a few times
  // a second; only for requests with a bodyFile or a responseFile.
  std::function<void(std::uint64_t sent, std::uint64_t sendTotal, std::uint64_t received,
                     std::uint64_t receiveTotal)>
      onProgress;
};

class HttpClient {
 public:
  using RequestId = std::uint64_t;

  // Which numeric addresses count as public for publicAddressesOnly; tests that can only
  // use loopback addresses pass their own rule.
  using AddressRule = bool (*)(std::string_view numericAddress);
  explicit HttpClient(Loop& loop, AddressRule isPublic = &isPublicAddress);
  // Stops the network thread; transfers still running end without callbacks.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // App thread. Starts the request at once.
  RequestId start(HttpRequest request, HttpHandlers handlers);
  // App thread. Ends the request; none of its handlers runs afterwards.
  void cancel(RequestId id);

  // Buffered convenience: the whole body with the result.
  RequestId fetch(HttpRequest request, std::function<void(const HttpResult&, std::string body)> done);

  std::size_t activeCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv
