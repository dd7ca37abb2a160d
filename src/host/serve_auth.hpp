#pragma once
// Who may talk to `zentrova serve`: the token, Host and Origin rules, kept apart from
// the HTTP code so they can be tested as a table.
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::host {

// 32 random bytes from libsodium as 64 hex digits.
std::string makeToken();

// The session value for `token`, kept in `file` (mode 0600) so that a server started again with
// the same token accepts the cookies of its earlier run: open tabs reconnect by themselves. A
// new token, or a file that cannot be read or written, gives a new random value.
std::string keptSession(const std::string& file, const std::string& token);

// Constant-time comparison (the length is not secret).
bool tokenEquals(std::string_view a, std::string_view b);

struct ServeIdentity {
  std::string token;
  std::string boundHost;  // as given: "127.0.0.1", "localhost", "::1", "0.0.0.0", ...
  std::uint16_t port = 0;
  // What the browser's cookie carries instead of the token: cookies ignore ports, so any
  // other server on this host sees it. Random, kept for the same token (keptSession); empty
  // means no cookie is valid.
  std::string session;
};

// What the auth step needs from one request. Absent headers are empty views, with
// `hasOrigin` telling an absent Origin from an empty one.
struct RequestFacts {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // path and query as sent
  std::string_view host;
  std::string_view origin;
  bool hasOrigin = false;
  std::string_view cookie;
  std::string_view authorization;
  bool websocket = false;
};

enum class Verdict {
  allow,
  redirectWithCookie,  // right token in the query: set the cookie, send to the clean address
  badHost,             // 403: not addressed to us (DNS rebinding)
  unauthorized,        // 401
  badOrigin,           // 403: cross-site WebSocket or state-changing request
};

struct AuthDecision {
  Verdict verdict = Verdict::unauthorized;
  std::string location;   // for redirectWithCookie: always a path of this server
  std::string setCookie;  // for redirectWithCookie
};

AuthDecision authorize(const ServeIdentity& id, const RequestFacts& request);

// Pieces of the rule, exposed for tests and for the server's messages.
bool hostAllowed(const ServeIdentity& id, std::string_view hostHeader);
std::string cookieName(const ServeIdentity& id);
// The value of `name` in a Cookie header; empty when absent.
std::string_view cookieValue(std::string_view cookieHeader, std::string_view name);
// The raw value of query parameter `name` in `target`; nullopt-like empty when absent.
bool queryParam(std::string_view target, std::string_view name, std::string& value);
// `target` without the parameter `name` (and without "?" when nothing else remains).
std::string removeQueryParam(std::string_view target, std::string_view name);
// `target` as a redirect location that stays on this server: one leading "/", so neither
// "//host/..." nor "/\\host" nor an absolute address can send the browser elsewhere.
std::string localLocation(std::string_view target);

// The page's content security policy; `hostHeader` is the validated Host of the request,
// used to allow the WebSocket back to the same server.
std::string contentSecurityPolicy(std::string_view hostHeader);

// The document that runs HTML previews of answers: its own policy lets inline scripts run
// but forces an opaque origin and allows no network, so a preview can reach nothing.
inline constexpr std::string_view kPreviewDocumentPath = "/preview.html";
std::string previewContentSecurityPolicy();

// True when an Accept-Encoding header accepts gzip.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace zv::host
