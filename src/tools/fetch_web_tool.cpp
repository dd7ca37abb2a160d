#include "tools/fetch_web_tool.hpp"

#include <curl/curl.h>

#include <memory>

#include "providers/http_client.hpp"
#include "util/log.hpp"

namespace zv::tools {

namespace {

const log::Logger logger("fetchWebTool");

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Compares only the start of `s`, lower-cased byte by byte, so `prefix` must already be lower
// case.
bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// UTF-16 length of one UTF-8 sequence starting with `lead`, and its byte length.
std::pair<int, int> unitsOf(unsigned char lead) {
  if (lead < 0x80) return {1, 1};
  if (lead >= 0xF0) return {2, 4};
  if (lead >= 0xE0) return {1, 3};
  if (lead >= 0xC0) return {1, 2};
  return {1, 1};  // a stray continuation byte counts as one
}

std::size_t utf16Length(const std::string& s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [u, b] = unitsOf(static_cast<unsigned char>(s[i]));
    units += u;
    i += b;
  }
  return units;
}

// The bytes of the first `limit` UTF-16 units (a character that would straddle the
// limit stays out).
std::string firstUnits(const std::string& s, std::size_t limit) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    auto [u, b] = unitsOf(static_cast<unsigned char>(s[i]));
    if (units + u > limit) break;
    units += u;
    i += b;
  }
  // A lead byte near the end can push `i` past the string's size; min keeps substr in range.
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

NormalisedUrl normaliseFetchUrl(const std::string& input) {
  std::string text = trim(input);
  if (!startsWithNoCase(text, "http://") && !startsWithNoCase(text, "https://")) text = "https://" + text;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // Unsupported schemes are accepted here so the scheme check below can give its own message;
  // URLENCODE percent-encodes characters such as spaces.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return {std::nullopt, std::string("Invalid URL: ") + curl_url_strerror(rc)};
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {std::nullopt, "Invalid URL"};
  std::string schemeText = scheme;
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") return {std::nullopt, "仅支持 http 或 https 协议的链接"};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    if (host) curl_free(host);
    return {std::nullopt, "Invalid URL: No host part in the URL"};
  }
  // Host names compare without case; the canonical form writes them in lower case.
  std::string hostText = host;
  curl_free(host);
  for (char& c : hostText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lower-cased host replaces the parsed one before the full address is read back.
  curl_url_set(u.get(), CURLUPART_HOST, hostText.c_str(), 0);
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return {std::nullopt, "Invalid URL"};
  std::string out = full;
  curl_free(full);
  return {out, {}};
}

std::string encodeUri(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Letters, digits and these marks pass unchanged, including the reserved separators and "#".
  static constexpr std::string_view kKept = ";,/?:@&=+$-_.!~*'()#";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each other byte is written as %XX in upper-case hex, so a space becomes "%20" and every
      // byte of a multi-byte character is encoded separately.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A whitespace run containing a line feed collapses to one line feed followed by whatever
// whitespace came after its last feed; "a \n\n  b" becomes "a\n  b". Runs without a line feed are
// kept as they are.
std::string shapePageText(const std::string& text, int limit) {
  std::string shaped;
  shaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!isSpace(text[i])) {
      shaped += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && isSpace(text[end])) ++end;
    std::string_view run(text.data() + i, end - i);
    auto lastFeed = run.rfind('\n');
    if (lastFeed == std::string_view::npos) {
      shaped.append(run);
    } else {
      shaped += '\n';
      shaped.append(run.substr(lastFeed + 1));
    }
    i = end;
  }
  shaped = trim(shaped);
  if (utf16Length(shaped) <= static_cast<std::size_t>(limit)) return shaped;
  // The truncation note is added after the cut, so the answer can run longer than `limit`.
  return firstUnits(shaped, static_cast<std::size_t>(limit)) + "\n\n---\n内容已截断，若需更多信息请再次抓取或缩小范围。";
}

ToolDefinition fetchWebTool(HttpClient& http, std::function<std::string()> readerUrl) {
  ToolDefinition tool;
  tool.title = "Fetch Web Content";
  tool.description = "抓取网页正文内容并返回可阅读的纯文本片段";
  tool.inputSchema = Json{
      {"type", "object"},
      {"properties",
       {{"url", {{"type", "string"}, {"minLength", 4}, {"description", "目标网页地址，支持 http/https"}}},
        {"maxCharacters",
         {{"type", "integer"},
          {"minimum", kFetchWebMinCharacters},
          {"maximum", kFetchWebMaxCharacters},
          {"description", "最大返回字符数，默认约 4500 字符"}}}}},
      {"required", Json::array({"url"})}};
  tool.validationTexts["url"] = "请输入有效的网页地址";
  tool.execute = [&http, readerUrl](const Json& input, const ToolExecutionContext&, ToolDone done) -> ToolCancel {
    auto fail = [done](const std::string& message) {
      logger.error("执行失败:", message);
      done("抓取失败：" + message);
    };
    NormalisedUrl target = normaliseFetchUrl(input.value("url", std::string()));
    if (!target.url) {
      fail(target.error);
      return {};
    }
    int limit = kFetchWebDefaultCharacters;
    // An integer `maxCharacters` is used as given; anything else keeps the default.
    if (auto it = input.find("maxCharacters"); it != input.end() && it->is_number_integer()) limit = it->get<int>();
    std::string base = readerUrl ? readerUrl() : std::string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest request;
    request.url = base + "/" + encodeUri(*target.url);
    request.headers = {{"Accept", "text/plain, text/markdown, text/html;q=0.9"}};
    request.timeout = std::chrono::milliseconds(kFetchWebTimeoutMs);
    request.stallTimeout = std::chrono::milliseconds(0);
    request.followRedirects = true;
    const std::string address = *target.url;
    // The callback copies `done`, `fail`, the address and the limit, so it does not depend on the
    // `execute` frame.
    auto id = http.fetch(std::move(request), [done, fail, address, limit](const HttpResult& r, std::string body) {
      if (!r.ok()) return fail(r.error);
      if (r.status < 200 || r.status > 299)
        return fail("抓取失败：" + std::to_string(r.status) + " " + r.statusText);
      std::string page = trim(body);
      if (page.empty()) return done("未能从 " + address + " 提取到可用内容。");
      done("**抓取链接**: " + address + "\n\n" + shapePageText(page, limit));
    });
    // `http` is captured by reference and must still exist when the run cancels.
    return [&http, id] { http.cancel(id); };
  };
  return tool;
}

void registerFetchWebTool(BuiltInTools& builtIns, HttpClient& http, std::function<std::string()> readerUrl) {
  builtIns.add("fetchWeb", fetchWebTool(http, std::move(readerUrl)));
}

}  // namespace zv::tools
