/*
 * Decides whether a request to the serve-mode HTTP server may proceed, and builds the tokens,
 * session and response headers that the server uses. authorize first checks the Host header
 * against the bound address. It then accepts the token from the query, the session from the
 * cookie, or the token as a bearer header, and checks Origin for WebSocket upgrades and
 * state-changing methods. A GET or HEAD that carries the query token becomes a redirect that sets
 * the session cookie and drops the token from the address. keptSession reuses a stored session
 * only when it was saved with the same token. Header parsing uses ASCII-only case folding.
 */
#include "host/serve_auth.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <array>
#include <stdexcept>

namespace zv::host {

namespace {

// Folds only A–Z, so the result never depends on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// '+' becomes a space, as in form-encoded queries, and a '%' without two hex digits after it stays
// literal, e.g. "a%41b" gives "aAb" but "a%zzb" stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  long port = -1;
};

// Accepts only letters, digits and ".-:[]". A bracketed IPv6 host may carry a port after "]",
// while an unbracketed host may hold at most one colon. "[::1]:8080" gives host "::1" and port
// 8080, and "Example.COM" gives "example.com" and port 80.
bool parseHostHeader(std::string_view header, HostPort& out) {
  if (header.empty() || header.size() > 255) return false;
  for (char c : header) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  std::string_view host = header;
  std::string_view port;
  if (header.front() == '[') {
    auto close = header.find(']');
    if (close == std::string_view::npos) return false;
    host = header.substr(1, close - 1);
    auto rest = header.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = header.find(':');
    if (colon != std::string_view::npos) {
      if (header.find(':', colon + 1) != std::string_view::npos) return false;
      host = header.substr(0, colon);
      port = header.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  out.host = toLower(host);
  if (port.empty()) {
    out.port = 80;
  } else {
    if (port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out.port = value;
  }
  return true;
}

bool isLoopbackName(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }
// An empty bound host counts as every interface.
bool isWildcard(std::string_view host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The scheme matches case-insensitively: "bearer abc " gives "abc". A missing scheme gives an
// empty string, which tokenEquals always rejects.
std::string bearerToken(std::string_view authorization) {
  authorization = trim(authorization);
  if (authorization.size() < 7 || !iequals(authorization.substr(0, 7), "Bearer ")) return {};
  return std::string(trim(authorization.substr(7)));
}

}  // namespace

namespace {
// The file names the token by a hash keyed with the session, so it holds nothing the
// session itself does not already grant.
std::string tokenMark(const std::string& session, const std::string& token) {
  // 32-byte BLAKE2b of the token keyed with the session. The hex buffer has room for the
  // terminator that sodium_bin2hex writes, and pop_back removes it.
  std::array<unsigned char, 32> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     reinterpret_cast<const unsigned char*>(session.data()), session.size());
  std::string hex(hash.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  hex.pop_back();
  return hex;
}
}  // namespace

std::string keptSession(const std::string& file, const std::string& token) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  {
    std::ifstream in(file);
    std::string session, mark;
    // Reuses the stored session only when it is 64 characters long, the length makeToken produces,
    // and its mark matches this token. Changing the token therefore starts a new session, and old
    // cookies stop working.
    if (in >> session >> mark && session.size() == 64 && tokenEquals(mark, tokenMark(session, token))) return session;
  }
  std::string session = makeToken();
  std::string temp = file + ".tmp";
  // O_NOFOLLOW refuses a symlink at the temporary name, and 0600 keeps the file to its owner. If
  // the open fails, the new session still works but lasts only this run.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return session;
  std::string line = session + " " + tokenMark(session, token) + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  // The file is replaced by rename only after a complete write; otherwise the temporary file is
  // removed and any old file stays as it was.
  if (!written || std::rename(temp.c_str(), file.c_str()) != 0) std::remove(temp.c_str());
  return session;
}

// 32 random bytes become 64 lowercase hex characters.
std::string makeToken() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

bool tokenEquals(std::string_view a, std::string_view b) {
  // Empty values never match, so a missing cookie or parameter cannot equal an empty stored value.
  // sodium_memcmp's time does not depend on where the bytes differ.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool hostAllowed(const ServeIdentity& id, std::string_view hostHeader) {
  HostPort hp;
  if (!parseHostHeader(hostHeader, hp)) return false;
  std::string bound = toLower(id.boundHost);
  // Strips brackets from a bound IPv6 address so it compares against the bracket-free parsed host.
  if (!bound.empty() && bound.front() == '[' && bound.back() == ']') bound = bound.substr(1, bound.size() - 2);
  // Bound to every interface the user chose to be reached under names we cannot know
  // (a LAN address, a reverse proxy); the token still guards every request.
  if (isWildcard(bound)) return true;
  // The port must match exactly; a Host header without a port counts as 80.
  if (hp.port != id.port) return false;
  if (hp.host == bound) return true;
  return isLoopbackName(bound) && isLoopbackName(hp.host);
}

std::string cookieName(const ServeIdentity& id) {
  // Cookies ignore the port, so two servers on one machine need different names.
  return "zentrova_session_" + std::to_string(id.port);
}

// Returns the first pair with this name, with surrounding quotes removed, or an empty view when
// the cookie is absent.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
      std::string_view value = trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// Cuts the fragment and compares keys undecoded. A key present without '=' still returns true,
// with an empty value.
bool queryParam(std::string_view target, std::string_view name, std::string& value) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == name) {
      value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
      return true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Drops every pair with that key as well as empty pairs: "/a?token=x&b=1" becomes "/a?b=1", and
// "?token=x" becomes "/".
std::string removeQueryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view query = target.substr(q + 1);
  std::string kept;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::string_view key = pair.substr(0, pair.find('='));
    if (!pair.empty() && key != name) {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out.empty() ? "/" : out;
}

std::string localLocation(std::string_view target) {
  // An absolute-form target ("http://other/") keeps only its query.
  if (target.empty() || target.front() != '/') {
    auto q = target.find('?');
    return q == std::string_view::npos ? "/" : "/" + std::string(target.substr(q));
  }
  std::size_t start = 0;
  while (start < target.size() && (target[start] == '/' || target[start] == '\\')) ++start;
  return "/" + std::string(target.substr(start));
}

AuthDecision authorize(const ServeIdentity& id, const RequestFacts& request) {
  AuthDecision decision;
  if (!hostAllowed(id, request.host)) {
    decision.verdict = Verdict::badHost;
    return decision;
  }

  std::string queryToken;
  bool queryOk = queryParam(request.target, "token", queryToken) && tokenEquals(queryToken, id.token);
  // The cookie is compared with the session, not the token, so the cookie never holds the token
  // itself.
  bool cookieOk = tokenEquals(cookieValue(request.cookie, cookieName(id)), id.session);
  bool bearerOk = tokenEquals(bearerToken(request.authorization), id.token);
  if (!queryOk && !cookieOk && !bearerOk) {
    decision.verdict = Verdict::unauthorized;
    return decision;
  }

  // Checked only when an Origin header is present. Safe methods skip the check unless the request
  // upgrades to a WebSocket.
  if ((request.websocket || !safeMethod(request.method)) && request.hasOrigin) {
    std::string origin = toLower(request.origin);
    std::string host = toLower(request.host);
    if (origin != "http://" + host && origin != "https://" + host) {
      decision.verdict = Verdict::badOrigin;
      return decision;
    }
  }

  // Only plain GET and HEAD requests redirect. A WebSocket or any other method that carries the
  // query token is allowed as it is.
  if (queryOk && !request.websocket && (request.method == "GET" || request.method == "HEAD")) {
    decision.verdict = Verdict::redirectWithCookie;
    decision.location = localLocation(removeQueryParam(request.target, "token"));
    decision.setCookie = cookieName(id) + "=" + id.session + "; Path=/; HttpOnly; SameSite=Strict";
    return decision;
  }
  decision.verdict = Verdict::allow;
  return decision;
}

// connect-src names the Host header for ws and wss, so the page can open its WebSocket back to the
// address it was loaded from.
std::string contentSecurityPolicy(std::string_view hostHeader) {
  std::string host(hostHeader);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
         "connect-src 'self' ws://" + host + " wss://" + host + "; "
         "frame-src 'self' blob:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

// sandbox without allow-same-origin gives previews an opaque origin, and scripts may only run
// inline.
std::string previewContentSecurityPolicy() {
  return "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
         "font-src data:; media-src data: blob:; form-action 'none'; base-uri 'none'; sandbox allow-scripts";
}

bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    auto semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (iequals(coding, "gzip") || coding == "*") {
      bool zero = false;
      if (semi != std::string_view::npos) {
        std::string_view params = trim(item.substr(semi + 1));
        if (params.size() >= 2 && lower(params[0]) == 'q' && params[1] == '=') {
          std::string_view q = trim(params.substr(2));
          // A q made only of '0' and '.' counts as refusal: "gzip;q=0.000" is refused, while
          // "gzip;q=0.5" or any other parameter is accepted.
          zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
        }
      }
      if (!zero) return true;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace zv::host
