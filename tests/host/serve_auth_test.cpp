/*
 * Exercises the serve mode's access rules as plain functions, without sockets. It covers makeToken
 * and keptSession, which produce the token and the session cookie value; hostAllowed and
 * authorize, which compare a request's facts against a ServeIdentity of token, bound host, port
 * and session; and removeQueryParam, which cleans the redirect address. The header helpers for
 * gzip negotiation and the two Content-Security-Policy strings are tested here as well. authorize
 * returns a verdict together with the redirect location and the Set-Cookie value, and the tests
 * check these fields as well as the verdict.
 */
#include "host/serve_auth.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace zv::host;

// Both values have the 64-character length of a made token, and they differ so a case can tell
// which of them a cookie carries.
const std::string kToken(64, 'a');
const std::string kSession(64, 's');
// The fields are token, bound host, port and session, in that order.
const ServeIdentity kLoopback{kToken, "127.0.0.1", 8765, kSession};

// Each of four tokens must be 64 lowercase hex characters (32 bytes), and all four must differ.
TEST(ServeToken, IsRandomHexOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string t = makeToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// A server started again with the same token keeps its session, so open tabs reconnect; a new
// token, or a damaged file, gives a new one.
TEST(ServeToken, SessionIsKeptForTheSameTokenOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("zv-session-" + makeToken().substr(0, 8));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "serve-session").string();
  // keptSession reads or creates the session file for this token; the session it returns is 64
  // characters and never equal to the token.
  std::string first = keptSession(file, kToken);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, kToken);
  // The same token returns the same session from the file.
  EXPECT_EQ(keptSession(file, kToken), first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(kToken), std::string::npos) << "the file must not hold the token";

  // A different token replaces the stored session, so returning to the first token yields yet
  // another one.
  std::string other = keptSession(file, std::string(64, 'b'));
  EXPECT_NE(other, first);
  EXPECT_NE(keptSession(file, kToken), first) << "the earlier token's session is gone";
  // Unreadable contents are not an error: a fresh 64-character session is returned.
  std::ofstream(file) << "garbage";
  EXPECT_EQ(keptSession(file, kToken).size(), 64u);
  // When the file cannot be written, each call returns a new session, so nothing is kept between
  // calls.
  EXPECT_NE(keptSession("/nonexistent-dir/serve-session", kToken), keptSession("/nonexistent-dir/serve-session", kToken));
  std::filesystem::remove_all(dir);
}

TEST(ServeToken, ComparesWholeValues) {
  EXPECT_TRUE(tokenEquals("abc", "abc"));
  EXPECT_FALSE(tokenEquals("abc", "abd"));
  // A prefix of the token is not a match.
  EXPECT_FALSE(tokenEquals("abc", "ab"));
  EXPECT_FALSE(tokenEquals("", ""));  // an empty token never matches
}

// hostAllowed compares the Host header with the bound host and port; a loopback binding also
// accepts localhost in any case and [::1], and a header without a port means port 80.
TEST(ServeHost, AcceptsOnlyOurOwnAddress) {
  struct Case {
    ServeIdentity id;
    std::string host;
    bool ok;
  };
  // These identities leave the session empty; only the host and port matter for hostAllowed.
  const ServeIdentity v6{kToken, "::1", 9000, ""};
  const ServeIdentity named{kToken, "192.168.1.5", 80, ""};
  const ServeIdentity any{kToken, "0.0.0.0", 8765, ""};
  const Case cases[] = {
      {kLoopback, "127.0.0.1:8765", true},
      {kLoopback, "localhost:8765", true},
      {kLoopback, "LOCALHOST:8765", true},
      {kLoopback, "[::1]:8765", true},
      {kLoopback, "127.0.0.1:8766", false},   // another port
      {kLoopback, "127.0.0.1", false},        // port 80 implied
      {kLoopback, "evil.example:8765", false},  // DNS rebinding
      {kLoopback, "localhost.evil.example:8765", false},
      {kLoopback, "", false},
      {kLoopback, "127.0.0.1:8765\r\nX: y", false},
      {kLoopback, "127.0.0.1:abc", false},
      {v6, "[::1]:9000", true},
      {v6, "localhost:9000", true},
      {v6, "::1:9000", false},
      {named, "192.168.1.5", true},
      {named, "192.168.1.5:80", true},
      {named, "localhost", false},
      {any, "my-box.lan:8765", true},  // bound everywhere on purpose: the token guards it
  };
  for (const auto& c : cases) {
    // On failure the bound host and the header are printed to identify the case.
    EXPECT_EQ(hostAllowed(c.id, c.host), c.ok) << c.id.boundHost << " / " << c.host;
  }
}

TEST(ServeAuth, DecidesEachRequest) {
  // The cookie's name carries the port (zentrova_session_8765 here), so a cookie set for another
  // port does not count.
  const std::string cookie = cookieName(kLoopback) + "=" + kSession;
  // The token itself in the cookie: what another server on this host could replay.
  const std::string tokenCookie = cookieName(kLoopback) + "=" + kToken;
  const std::string bearer = "Bearer " + kToken;
  const std::string query = "/?token=" + kToken;
  const std::string rpcQuery = "/rpc?token=" + kToken;
  // RequestFacts holds views: every text it points at lives here.
  const std::string cookieMix = "a=b; " + cookie + "; c=d";
  const std::string otherPortCookie = "zentrova_session_9999=" + kSession;
  const std::string basic = "Basic " + kToken;
  const std::string bearerLower = "bearer " + kToken;
  struct Case {
    const char* what;
    RequestFacts facts;
    Verdict verdict;
  };
  // get builds a GET for `target` with the loopback Host header; `with` changes a copy and returns
  // it.
  auto get = [](std::string_view target) {
    RequestFacts f;
    f.method = "GET";
    f.target = target;
    f.host = "127.0.0.1:8765";
    return f;
  };
  auto with = [](RequestFacts f, auto change) {
    change(f);
    return f;
  };
  // The Host check comes before the token check. The Origin header is checked for websocket
  // upgrades and for POST, but a cross-origin GET that carries the cookie is still allowed. The
  // Bearer scheme name matches in any case, and Basic is not accepted.
  const Case cases[] = {
      {"no token", get("/"), Verdict::unauthorized},
      {"wrong query token", get("/?token=bbbb"), Verdict::unauthorized},
      {"wrong cookie", with(get("/"), [](auto& f) { f.cookie = "zentrova_session_8765=nope"; }), Verdict::unauthorized},
      {"token as the cookie", with(get("/"), [&](auto& f) { f.cookie = tokenCookie; }), Verdict::unauthorized},
      {"cookie of another port", with(get("/"), [&](auto& f) { f.cookie = otherPortCookie; }), Verdict::unauthorized},
      {"wrong bearer", with(get("/"), [](auto& f) { f.authorization = "Bearer nope"; }), Verdict::unauthorized},
      {"token as basic auth", with(get("/"), [&](auto& f) { f.authorization = basic; }), Verdict::unauthorized},
      {"query token", get(query), Verdict::redirectWithCookie},
      {"cookie", with(get("/x.js"), [&](auto& f) { f.cookie = cookieMix; }), Verdict::allow},
      {"bearer", with(get("/"), [&](auto& f) { f.authorization = bearer; }), Verdict::allow},
      {"bearer, any case", with(get("/"), [&](auto& f) { f.authorization = bearerLower; }), Verdict::allow},
      {"foreign host beats a right token", with(get("/"), [&](auto& f) { f.host = "evil.example:8765"; f.authorization = bearer; }), Verdict::badHost},
      {"websocket, same origin", with(get("/rpc"), [&](auto& f) { f.websocket = true; f.cookie = cookie; f.hasOrigin = true; f.origin = "http://127.0.0.1:8765"; }), Verdict::allow},
      {"websocket, foreign origin", with(get("/rpc"), [&](auto& f) { f.websocket = true; f.cookie = cookie; f.hasOrigin = true; f.origin = "http://evil.example"; }), Verdict::badOrigin},
      {"websocket, origin of another port", with(get("/rpc"), [&](auto& f) { f.websocket = true; f.cookie = cookie; f.hasOrigin = true; f.origin = "http://127.0.0.1:9999"; }), Verdict::badOrigin},
      {"websocket, null origin", with(get("/rpc"), [&](auto& f) { f.websocket = true; f.cookie = cookie; f.hasOrigin = true; f.origin = "null"; }), Verdict::badOrigin},
      {"websocket, no origin (a tool)", with(get("/rpc"), [&](auto& f) { f.websocket = true; f.authorization = bearer; }), Verdict::allow},
      {"websocket, query token", with(get(rpcQuery), [&](auto& f) { f.websocket = true; }), Verdict::allow},
      {"websocket without token", with(get("/rpc"), [&](auto& f) { f.websocket = true; f.hasOrigin = true; f.origin = "http://127.0.0.1:8765"; }), Verdict::unauthorized},
      {"post from a foreign origin", with(get("/"), [&](auto& f) { f.method = "POST"; f.cookie = cookie; f.hasOrigin = true; f.origin = "http://evil.example"; }), Verdict::badOrigin},
      {"get from a foreign origin (a link)", with(get("/"), [&](auto& f) { f.cookie = cookie; f.hasOrigin = true; f.origin = "http://evil.example"; }), Verdict::allow},
  };
  for (const auto& c : cases) {
    // Verdicts are compared as ints so that a failing case prints a readable number.
    EXPECT_EQ(static_cast<int>(authorize(kLoopback, c.facts).verdict), static_cast<int>(c.verdict)) << c.what;
  }
}

TEST(ServeAuth, QueryTokenRedirectsToTheCleanAddressWithAStrictCookie) {
  RequestFacts f;
  f.method = "GET";
  // The token sits between two other query parameters.
  std::string target = "/index.html?a=1&token=" + kToken + "&b=2";
  f.target = target;
  f.host = "localhost:8765";
  auto d = authorize(kLoopback, f);
  ASSERT_EQ(d.verdict, Verdict::redirectWithCookie);
  // Only the token parameter is removed; the others keep their order.
  EXPECT_EQ(d.location, "/index.html?a=1&b=2");
  // The cookie carries the session, never the token, and is limited to HttpOnly and
  // SameSite=Strict for the whole path.
  EXPECT_EQ(d.setCookie, "zentrova_session_8765=" + kSession + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(d.setCookie.find(kToken), std::string::npos);

  EXPECT_EQ(removeQueryParam("/?token=x", "token"), "/");
  EXPECT_EQ(removeQueryParam("/a?token=x", "token"), "/a");
  // Parameters are matched by their whole name, so tokenx stays.
  EXPECT_EQ(removeQueryParam("/a?tokenx=1&token=2", "token"), "/a?tokenx=1");
}

// The location is always a path on this server: repeated leading slashes or a backslash collapse
// to one slash, and a target that does not start with "/" redirects to "/".
TEST(ServeAuth, RedirectStaysOnThisServer) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/?token=" + kToken, "/"},
      {"/a/b?x=1&token=" + kToken, "/a/b?x=1"},
      {"//evil.example/?token=" + kToken, "/evil.example/"},
      {"///evil.example/x?token=" + kToken, "/evil.example/x"},
      {"/\\evil.example/?token=" + kToken, "/evil.example/"},
      {"\\evil.example/?token=" + kToken, "/"},
      {"http://evil.example/?token=" + kToken, "/"},
  };
  for (const auto& c : cases) {
    RequestFacts f;
    f.method = "GET";
    f.target = c.target;
    f.host = "127.0.0.1:8765";
    auto d = authorize(kLoopback, f);
    ASSERT_EQ(d.verdict, Verdict::redirectWithCookie) << c.target;
    EXPECT_EQ(d.location, c.location) << c.target;
  }
}

TEST(ServeAuth, PercentEncodedQueryTokenMatches) {
  // The token contains a space and an ampersand; the query value is percent-decoded before it is
  // compared.
  ServeIdentity id{"a b&c", "127.0.0.1", 8765, ""};
  RequestFacts f;
  f.method = "GET";
  f.target = "/?token=a%20b%26c";
  f.host = "127.0.0.1:8765";
  EXPECT_EQ(authorize(id, f).verdict, Verdict::redirectWithCookie);
}

// Codings match in any case and "*" counts as gzip; q=0 refuses gzip, and x-gzip2 is a different
// coding.
TEST(ServeHeaders, GzipNegotiation) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"*", true},
      {"gzip;q=0", false},         {"deflate", false},              {"", false},
      {"identity", false},         {"x-gzip2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
}

TEST(ServeHeaders, PolicyAllowsOnlyOurScriptsAndSocket) {
  std::string csp = contentSecurityPolicy("127.0.0.1:8765");
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:8765 wss://127.0.0.1:8765"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: blob:"), std::string::npos);
}

TEST(ServeHeaders, PreviewPolicyRunsInlineScriptsInAnOpaqueOriginWithoutNetwork) {
  // A sandbox without allow-same-origin gives the preview an opaque origin; with no connect-src,
  // the default-src 'none' blocks its network access.
  std::string csp = previewContentSecurityPolicy();
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(csp.find("sandbox allow-scripts"), std::string::npos);
  EXPECT_EQ(csp.find("allow-same-origin"), std::string::npos);
  EXPECT_EQ(csp.find("connect-src"), std::string::npos);  // falls back to 'none'
}

}  // namespace
