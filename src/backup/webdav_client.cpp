/*
 * Implements WebDavClient on top of HttpClient. Each public operation builds an HttpRequest with
 * request(), which adds the Basic authorization header when there is one, a 60-second stall
 * timeout and no redirects. It then runs the request through send(), which turns HttpClient's
 * callback handlers into an awaitable Answer, and maps the finished result to a DavError with
 * classify or classifyPropfind. ensureFolder probes with a Depth 0 PROPFIND and sends MKCOL only
 * on 404, and list reads a Depth 1 PROPFIND answer through parseMultistatus. upload PUTs to a
 * random temporary name, MOVEs it over the real name and deletes the temporary when either step
 * fails.
 */
#include "backup/webdav_client.hpp"

#include <sodium.h>

#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "providers/http_client.hpp"
#include "util/await_callback.hpp"
#include "util/log.hpp"

namespace zv::backup {

namespace {
// 16 << 20 is 16,777,216 bytes; the cap applies only to answers collected in memory, not to
// responses written to a responseFile.
constexpr std::size_t kMaxListing = 16 << 20;  // a folder listing, not a download

// Asks for only the three properties parseMultistatus reads: resourcetype (to tell folders),
// getcontentlength and getlastmodified.
const char* kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getcontentlength/><d:getlastmodified/></d:prop>"
    "</d:propfind>";

// Builds the header value from "user:password" in standard Base64 with padding, prefixed with
// "Basic ".
std::string basicAuth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // sodium_base64_encoded_len counts the terminating NUL, so the buffer is one byte longer than
  // the text; for 3 input bytes it is 5 (4 characters plus NUL).
  std::string out(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the trailing NUL written into the buffer so the header value holds no zero byte.
  out.resize(std::strlen(out.c_str()));
  return "Basic " + out;
}

// Six random bytes from libsodium, each written as two lowercase hex digits, so the suffix is 12
// characters; a byte 0xA7 gives 'a' (high nibble 10) then '7' (low nibble 7).
std::string randomSuffix() {
  unsigned char bytes[6];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Depth "0" asks about the folder alone, "1" about the folder and its direct children.
HttpHeaders propfindHeaders(const char* depth) { return {{"Depth", depth}, {"Content-Type", "application/xml"}}; }

// A transport failure gives its error text; an answered request gives e.g. "HTTP 404 Not Found",
// or just "HTTP 404" when the status text is empty.
std::string httpDetail(const HttpResult& result) {
  if (!result.ok()) return result.error;
  return "HTTP " + std::to_string(result.status) + (result.statusText.empty() ? "" : " " + result.statusText);
}
// A plain web server answers PROPFIND like GET, with a page.
std::optional<DavError> classifyPropfind(const HttpResult& result) {
  // Any 2xx status other than 207 Multi-Status, such as 200 with an HTML page, means the server
  // did not treat PROPFIND as WebDAV; everything else goes through classify, which accepts only
  // 207.
  if (result.ok() && result.status >= 200 && result.status < 300 && result.status != 207) {
    return DavError{"backup.error.notWebdav", httpDetail(result)};
  }
  return WebDavClient::classify(result, {207});
}

}  // namespace

// The finished request's result and, for answers not written to a file, the body collected in
// memory.
struct WebDavClient::Answer {
  HttpResult result;
  std::string body;
};

// No Authorization header is built when both user and password are empty.
WebDavClient::WebDavClient(HttpClient& http, FolderAddress folder, std::string user, std::string password)
    : http_(http), folder_(std::move(folder)) {
  if (!user.empty() || !password.empty()) {
    authorization_ = basicAuth(user, password);
    // substr(6) skips the six characters of "Basic " so the log hides the encoded credentials; the
    // password is registered too when it is not empty.
    log::addSecret(authorization_.substr(6));
    if (!password.empty()) log::addSecret(password);
  }
}

// Transport failures are sorted first: ENOSPC means the local disk is full, EFILE a local file
// problem, status 0 no answer at all; anything else is a failed transfer.
std::optional<DavError> WebDavClient::classify(const HttpResult& result, std::initializer_list<long> okStatuses) {
  if (!result.ok()) {
    if (result.errorCode == "ENOSPC") return DavError{"backup.error.diskFull", result.error};
    if (result.errorCode == "EFILE") return DavError{"backup.error.localFile", result.error};
    if (result.status == 0) return DavError{"backup.error.unreachable", result.error};
    return DavError{"backup.error.transfer", result.error};
  }
  // Accepted statuses are checked before the switch, so a caller can declare 404 a success, as
  // remove does.
  for (long ok : okStatuses) {
    if (result.status == ok) return std::nullopt;
  }
  switch (result.status) {
    case 401: return DavError{"backup.error.auth", httpDetail(result)};
    case 507: return DavError{"backup.error.serverFull", httpDetail(result)};
    case 405:
    case 501: return DavError{"backup.error.notWebdav", httpDetail(result)};
    default: return DavError{"backup.error.server", httpDetail(result)};
  }
}

// Every request passes through here, so the credential rules below hold for all methods.
HttpRequest WebDavClient::request(const char* method, std::string url, HttpHeaders headers) const {
  HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (!authorization_.empty()) r.headers.emplace_back("Authorization", authorization_);
  r.stallTimeout = std::chrono::seconds(60);
  // Credentials go to the address the user gave and nowhere else.
  r.followRedirects = false;
  return r;
}

// A plain function, not a coroutine: GCC 12 mishandles captures inside coroutine frames.
// Callers make the awaitable a named local and await it moved: GCC 12 may destroy twice the
// temporaries of an awaited expression, such as the arguments copied into this call.
boost::asio::awaitable<WebDavClient::Answer> WebDavClient::send(HttpRequest request, DavProgress progress) {
  // When the answer goes to a file, onData ignores the bytes, so neither the body nor the size cap
  // applies to downloads.
  bool toFile = !request.responseFile.empty();
  return awaitCallback<Answer>([this, request, progress, toFile](std::function<void(Answer)> complete) {
    // state and id live in shared pointers because all three handlers share them; id is filled in
    // only after http_.start returns, so the handlers read it through the pointer.
    auto state = std::make_shared<Answer>();
    auto id = std::make_shared<HttpClient::RequestId>(0);
    HttpHandlers handlers;
    handlers.onData = [this, state, id, toFile, complete](std::string_view bytes) {
      if (toFile) return;
      // Example: 16,000,000 bytes collected plus an 800,000-byte piece gives 16,800,000 >
      // 16,777,216, so the request is cancelled and reported as a NetworkError with code
      // ETOOLARGE, which classify treats as a failure.
      if (state->body.size() + bytes.size() > kMaxListing) {
        http_.cancel(*id);
        state->result.outcome = HttpResult::Outcome::NetworkError;
        state->result.errorCode = "ETOOLARGE";
        state->result.error = "the server's answer is larger than 16 MB";
        complete(std::move(*state));
        return;
      }
      state->body.append(bytes);
    };
    // When there is a known upload size (sendTotal > 0) progress reports sent bytes, otherwise
    // received bytes, so one callback serves PUT and GET.
    handlers.onProgress = [progress](std::uint64_t sent, std::uint64_t sendTotal, std::uint64_t received,
                                     std::uint64_t receiveTotal) {
      if (!progress) return;
      if (sendTotal > 0) progress(sent, sendTotal);
      else progress(received, receiveTotal);
    };
    // The final result is copied into the shared Answer, which already holds the body, and handed
    // to the awaiting coroutine.
    handlers.onComplete = [state, complete](const HttpResult& result) {
      state->result = result;
      complete(std::move(*state));
    };
    *id = http_.start(request, std::move(handlers));
  });
}

// An existing folder answers 207 and gives no error; only 404 leads to MKCOL, which must answer
// 201; a MKCOL refused because the parent is missing falls to the generic server error.
boost::asio::awaitable<std::optional<DavError>> WebDavClient::ensureFolder() {
  HttpRequest propfind = request("PROPFIND", folder_.folderUrl, propfindHeaders("0"));
  propfind.body = kPropfindBody;
  DavProgress none;
  auto probing = send(std::move(propfind), none);
  Answer probe = co_await std::move(probing);
  if (probe.result.ok() && probe.result.status == 404) {
    HttpRequest mkcol = request("MKCOL", folder_.folderUrl, {});
    auto making = send(std::move(mkcol), none);
    Answer made = co_await std::move(making);
    co_return classify(made.result, {201});
  }
  co_return classifyPropfind(probe.result);
}

// A missing folder (404) counts as an empty listing and leaves `out` as it was; any other failure
// returns before `out` is cleared.
boost::asio::awaitable<std::optional<DavError>> WebDavClient::list(std::vector<DavResource>& out) {
  HttpRequest propfind = request("PROPFIND", folder_.folderUrl, propfindHeaders("1"));
  propfind.body = kPropfindBody;
  DavProgress none;
  auto listing = send(std::move(propfind), none);
  Answer answer = co_await std::move(listing);
  if (answer.result.ok() && answer.result.status == 404) co_return std::nullopt;  // no backups yet
  if (auto error = classifyPropfind(answer.result)) co_return error;
  auto parsed = parseMultistatus(answer.body);
  if (!parsed) co_return DavError{"backup.error.notWebdav", "the folder listing is not a WebDAV multistatus answer"};
  std::string folderPath = percentDecode(folder_.folderUrl.substr(folder_.folderUrl.find('/', folder_.folderUrl.find("://") + 3)));
  out.clear();
  for (auto& resource : *parsed) {
    std::string href = resource.href;
    // Folder hrefs get a trailing slash so the folder's own entry compares equal to folderPath
    // whether or not the server sent one.
    if (!href.empty() && href.back() != '/' && resource.folder) href += '/';
    // Skips the folder itself, any sub-folder and entries with no name, so only files remain.
    if (href == folderPath || resource.folder || resource.name.empty()) continue;
    out.push_back(std::move(resource));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<DavError>> WebDavClient::upload(std::string localFile, std::string name,
                                                                     DavProgress progress) {
  // e.g. "backup.zip" becomes ".backup.zip.part-" plus 12 hex digits; the random suffix keeps two
  // uploads of the same name apart.
  std::string temporary = "." + name + ".part-" + randomSuffix();
  std::string temporaryUrl = fileUrl(folder_, temporary);
  HttpRequest put = request("PUT", temporaryUrl, {{"Content-Type", "application/octet-stream"}});
  put.bodyFile = localFile;
  auto storing = send(std::move(put), progress);
  Answer stored = co_await std::move(storing);
  // A PUT answered 200, 201 or 204 is stored.
  std::optional<DavError> error = classify(stored.result, {200, 201, 204});
  DavProgress none;
  if (!error) {
    // Overwrite "T" lets MOVE replace an existing file of that name in one step; 201 means
    // created, 204 replaced.
    HttpRequest move = request("MOVE", temporaryUrl, {{"Destination", fileUrl(folder_, name)}, {"Overwrite", "T"}});
    auto moving = send(std::move(move), none);
    Answer moved = co_await std::move(moving);
    error = classify(moved.result, {201, 204});
  }
  // The cleanup DELETE's own result is ignored, so the caller gets the PUT or MOVE error.
  if (error) {
    HttpRequest cleanup = request("DELETE", temporaryUrl, {});
    auto cleaning = send(std::move(cleanup), none);
    co_await std::move(cleaning);
  }
  co_return error;
}

// The body is written to localFile through responseFile, so no size cap applies; only 200 is a
// success.
boost::asio::awaitable<std::optional<DavError>> WebDavClient::download(std::string name, std::string localFile,
                                                                       DavProgress progress) {
  HttpRequest get = request("GET", fileUrl(folder_, name), {});
  get.responseFile = localFile;
  auto getting = send(std::move(get), progress);
  Answer got = co_await std::move(getting);
  co_return classify(got.result, {200});
}

// 404 is accepted, so removing a file that is already gone is not an error.
boost::asio::awaitable<std::optional<DavError>> WebDavClient::remove(std::string name) {
  HttpRequest remove = request("DELETE", fileUrl(folder_, name), {});
  DavProgress none;
  auto removing = send(std::move(remove), none);
  Answer removed = co_await std::move(removing);
  co_return classify(removed.result, {200, 204, 404});
}

}  // namespace zv::backup
