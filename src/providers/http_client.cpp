/*
 * Runs HTTP requests through libcurl's multi interface on one network thread while callers stay on
 * the app thread. start, fetch and cancel only queue work under the mutex and wake curl; the
 * thread's run loop takes the queues, builds an easy handle per Transfer, drives curl, finishes
 * completed transfers and enforces stall and whole-request deadlines. curl's callbacks run on the
 * network thread and hand results over through deliver, which posts to the Loop and looks the call
 * up in `calls`, so a cancelled call never hears anything more. Requests may stream their body
 * from a file or their response into one, and may be limited to public addresses through the
 * AddressRule.
 */
#include "providers/http_client.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "util/log.hpp"
#include "util/loop.hpp"

namespace zv {

namespace {

const log::Logger logger("HttpClient");

// Case-insensitive equality for header names; bytes are widened to unsigned char so tolower stays
// defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips blanks at the front and also CR and LF at the back, because curl hands header lines over
// with their line end: "  text/html\r\n" becomes "text/html".
std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// curl_global_init runs at most once per process, even when several clients are built from
// different threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Returns the first header whose name matches regardless of case; an absent header and one with an
// empty value both give "".
std::string findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

namespace {

// b holds four bytes in network order; the function is false for any reserved, private, shared,
// loopback, link-local, benchmark, multicast or documentation range.
bool publicV4(const unsigned char* b) {
  auto in = [&](unsigned a, unsigned b1, unsigned bits) {
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    std::uint32_t net = (std::uint32_t(a) << 24) | (std::uint32_t(b1) << 16);
    // bits == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (v & mask) == (net & mask);
  };
  // Ranges narrower than two bytes of prefix (the /24 blocks) are tested byte by byte after the
  // in() checks.
  return !(in(0, 0, 8) || in(10, 0, 8) || in(100, 64, 10) || in(127, 0, 8) || in(169, 254, 16) || in(172, 16, 12) ||
           in(192, 168, 16) || in(198, 18, 15) || in(224, 0, 4) || in(240, 0, 4) ||
           (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113));
}

}  // namespace

// Takes only numeric text: anything inet_pton parses as neither IPv4 nor IPv6, a host name
// included, counts as not public.
bool isPublicAddress(std::string_view numericAddress) {
  std::string text(numericAddress);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return publicV4(b);
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  // True when the first ten bytes are zero, the start shared by the mapped and the old compatible
  // forms.
  bool zeroPrefix = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  // IPv4 inside IPv6 (mapped ::ffff:a.b.c.d, or the NAT64 prefix 64:ff9b::/96): the IPv4 rules.
  if (zeroPrefix && b[10] == 0xff && b[11] == 0xff) return publicV4(b + 12);
  // 64:ff9b::/96 means bytes 0 to 3 are 00 64 ff 9b and bytes 4 to 11 zero, leaving the IPv4
  // address in the last four.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
      std::all_of(b + 4, b + 12, [](unsigned char c) { return c == 0; }))
    return publicV4(b + 12);
  if (zeroPrefix && b[10] == 0 && b[11] == 0) return false;  // ::, ::1 and the old compatible forms
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  // Every other IPv6 address, global unicast included, counts as public.
  return true;
}

// Standard reason phrase for the listed codes and "" for any other; used when the status line
// carried no phrase of its own.
std::string_view statusText(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return "";
  }
}

// A call's handlers, on the app thread only: they hold the caller's objects, which must
// be made, used and destroyed there. The network side knows a call by its id alone.
struct CallState {
  HttpHandlers handlers;
};

// One request's network-side state, owned by `running` on the network thread; curl's callbacks get
// a raw pointer to it, so it must stay where it is until its easy handle has left the multi
// handle.
struct Transfer {
  HttpClient::RequestId id = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpRequest request;
  // status, statusText and headers always describe the last response seen, since a new status line
  // resets them.
  long status = 0;
  std::string statusText;
  HttpHeaders headers;
  // Makes onHead fire at most once per call, whether first body bytes or completion come first.
  bool headPosted = false;
  // started measures the whole-request timeout; lastByte, moved by any header, body byte or
  // progress, measures the stall timeout.
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point lastByte;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  void* impl = nullptr;  // the owning HttpClient::Impl
  bool refusedAddress = false;  // publicAddressesOnly turned a connection down
  int bodyFd = -1;      // request.bodyFile, read by curl
  int responseFd = -1;  // request.responseFile, written in onWrite
  std::string fileErrorCode;  // "ENOSPC" or "EFILE" once a file read or write failed
  std::string fileError;
  std::chrono::steady_clock::time_point lastProgress;

  // Resets both descriptors to -1 so calling it twice (finishDone, then the destructor) closes
  // each only once.
  void closeFiles() {
    if (bodyFd >= 0) ::close(bodyFd);
    if (responseFd >= 0) ::close(responseFd);
    bodyFd = responseFd = -1;
  }
  // The first file failure wins; a full disk or exceeded quota both give "ENOSPC", anything else
  // "EFILE", followed by the path and the system's message.
  void failFile(const std::string& path, int error) {
    if (!fileErrorCode.empty()) return;
    fileErrorCode = (error == ENOSPC || error == EDQUOT) ? "ENOSPC" : "EFILE";
    fileError = fileErrorCode + ": " + path + ": " + std::strerror(error);
  }

  // Runs after removeTransfer has taken the handle out of the multi handle, or for a handle never
  // added to it.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    closeFiles();
  }
};

// Shared so that tasks posted to the Loop can hold a weak pointer and do nothing once the client
// is gone.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(Loop& l, AddressRule rule) : loop(l), isPublic(rule) {}

  Loop& loop;
  AddressRule isPublic;
  // Created by the constructor and used only by the network thread until the destructor has joined
  // it.
  CURLM* multi = nullptr;
  std::thread thread;
  // Checked once per pass of run; the destructor sets it and wakes curl_multi_poll so the pass
  // ends quickly.
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards the command queues and `nextId`
  std::deque<std::unique_ptr<Transfer>> toAdd;
  std::deque<RequestId> toCancel;
  RequestId nextId = 1;
  // Counts requests started and not yet removed: raised on the app thread in start, lowered on the
  // network thread when a transfer leaves `running`.
  std::atomic<std::size_t> active{0};

  // Network thread only.
  std::map<RequestId, std::unique_ptr<Transfer>> running;
  // Lets finishDone find the Transfer from the easy handle that curl reports as done.
  std::map<CURL*, Transfer*> byEasy;

  // App thread only: calls that may still deliver.
  std::map<RequestId, std::shared_ptr<CallState>> calls;

  // Network thread: runs `deliver` on the app thread with the call's state, unless the
  // call was cancelled (or the client destroyed) meanwhile. The app thread holds the
  // state while a handler runs, so a handler that cancels its own call is safe.
  template <class F>
  void deliver(RequestId id, F&& fn, bool last = false) {
    // The posted task carries only the id and a copy of the data, never the Transfer, which the
    // network thread may destroy before the task runs.
    loop.post([weak = weak_from_this(), id, last, fn = std::forward<F>(fn)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      auto it = self->calls.find(id);
      if (it == self->calls.end()) return;
      std::shared_ptr<CallState> call = it->second;
      // For the last delivery the entry is erased before the handler runs, so a cancel from inside
      // onComplete finds nothing to do.
      if (last) self->calls.erase(it);
      fn(*call);
    });
  }

  // Fills the phrase from statusText when the server sent none, e.g. an "HTTP/2 200" line.
  void postHead(Transfer& t) {
    if (t.headPosted) return;
    t.headPosted = true;
    HttpResponseHead head{t.status, t.statusText.empty() ? std::string(zv::statusText(t.status)) : t.statusText,
                          t.headers};
    deliver(t.id, [head = std::move(head)](CallState& call) {
      if (call.handlers.onHead) call.handlers.onHead(head);
    });
  }

  void postComplete(Transfer& t, HttpResult result) {
    // A head is posted before completion when the result is ok or carries a status, so onHead then
    // always precedes onComplete; a failure without any status reports only completion.
    if (result.ok() || result.status) postHead(t);
    deliver(
        t.id,
        [result = std::move(result)](CallState& call) {
          if (call.handlers.onComplete) call.handlers.onComplete(result);
        },
        true);
  }

  // curl calls this once per header line, the status line and the closing blank line included; the
  // blank line has no colon and is ignored, and returning the full size tells curl all was taken.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    t->lastByte = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line (after 100 Continue or a redirect) starts a new header set.
      t->headers.clear();
      auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        auto rest = line.substr(sp1 + 1);
        auto sp2 = rest.find(' ');
        // "HTTP/1.1 404 Not Found\r\n" gives 404 and "Not Found"; for "HTTP/2 200\r\n" there is no
        // second space, strtol stops at the CR to give 200, and the phrase stays empty.
        t->status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
        t->statusText = sp2 == std::string_view::npos ? std::string() : std::string(trimView(rest.substr(sp2 + 1)));
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Names and values are trimmed; repeated headers are all kept, in the order received.
      t->headers.emplace_back(std::string(trimView(line.substr(0, colon))),
                              std::string(trimView(line.substr(colon + 1))));
    }
    return size * n;
  }

  // The first body bytes post the head; with a response file the bytes go to disk, otherwise each
  // chunk goes to onData.
  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->lastByte = std::chrono::steady_clock::now();
    auto* impl = static_cast<HttpClient::Impl*>(t->impl);
    impl->postHead(*t);
    if (t->responseFd >= 0) {
      const char* p = data;
      std::size_t left = size * n;
      // write may take only part of the chunk, so the loop continues until it is all written or an
      // error occurs.
      while (left > 0) {
        ssize_t w = ::write(t->responseFd, p, left);
        if (w < 0 && errno == EINTR) continue;
        // A write returning 0 is recorded as EIO so the failure still has a reason.
        if (w <= 0) {
          t->failFile(t->request.responseFile, w < 0 ? errno : EIO);
          return 0;  // ends the transfer with a write error
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      return size * n;
    }
    // The chunk is copied because curl reuses its buffer once this returns.
    impl->deliver(t->id, [bytes = std::string(data, size * n)](CallState& call) {
      if (call.handlers.onData) call.handlers.onData(bytes);
    });
    return size * n;
  }

  // Returning 0 at end of file tells curl the upload is complete; a read error aborts the transfer
  // with the file error recorded.
  static size_t onRead(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    for (;;) {
      ssize_t got = ::read(t->bodyFd, buffer, size * n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        t->failFile(t->request.bodyFile, errno);
        return CURL_READFUNC_ABORT;
      }
      return static_cast<size_t>(got);
    }
  }

  // Installed only for requests with a body or response file; reports at most one every 200 ms,
  // e.g. calls at 0, 50 and 210 ms yield two reports.
  static int onTransferInfo(void* user, curl_off_t receiveTotal, curl_off_t received, curl_off_t sendTotal,
                            curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (now - t->lastProgress < std::chrono::milliseconds(200)) return 0;
    t->lastProgress = now;
    // Bytes moving count as life for the stall check (an upload receives nothing).
    if (sent > 0 || received > 0) t->lastByte = now;
    auto* impl = static_cast<HttpClient::Impl*>(t->impl);
    // Negative counts from curl become 0 before they reach onProgress.
    auto u = [](curl_off_t v) { return static_cast<std::uint64_t>(v < 0 ? 0 : v); };
    impl->deliver(t->id, [a = u(sent), b = u(sendTotal), c = u(received), d = u(receiveTotal)](CallState& call) {
      if (call.handlers.onProgress) call.handlers.onProgress(a, b, c, d);
    });
    return 0;
  }

  // Opens the request's files; false (with the transfer's file error set) when one cannot be.
  static bool openFiles(Transfer& t) {
    // The response file is truncated or created with mode 0600, and O_NOFOLLOW makes the open fail
    // when the path is a symbolic link; descriptors are not inherited by started programs.
    const auto& r = t.request;
    if (!r.bodyFile.empty()) {
      t.bodyFd = ::open(r.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (t.bodyFd < 0) {
        t.failFile(r.bodyFile, errno);
        return false;
      }
    }
    if (!r.responseFile.empty()) {
      t.responseFd = ::open(r.responseFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (t.responseFd < 0) {
        t.failFile(r.responseFile, errno);
        return false;
      }
    }
    return true;
  }

  // curl calls this in place of socket() for each address it tries; the address is turned back
  // into text so the AddressRule judges the same numeric form as isPublicAddress.
  static curl_socket_t openPublicSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (address->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    if (address->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    auto* impl = static_cast<HttpClient::Impl*>(t->impl);
    if (!raw || !inet_ntop(address->family, raw, text, sizeof text) || !impl->isPublic(text)) {
      t->refusedAddress = true;
      // refusedAddress lets finishDone report kNotPublicErrorCode instead of curl's connect error.
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  // Runs before each request is sent, on a new or a reused connection alike (every
  // redirect hop included): the one place that sees the peer of a reused connection.
  static int checkPublicPeer(void* user, char* primaryIp, char*, int, int) {
    // A missing peer address is refused like a non-public one.
    auto* t = static_cast<Transfer*>(user);
    auto* impl = static_cast<HttpClient::Impl*>(t->impl);
    if (primaryIp && impl->isPublic(primaryIp)) return CURL_PREREQFUNC_OK;
    t->refusedAddress = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // Runs on the network thread; t is on the heap, so the pointers given to curl stay valid after
  // it moves into `running`.
  void addTransfer(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    t->impl = this;
    const auto& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Only http and https are allowed, on redirects too, and at most five redirects are followed.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    if (r.publicAddressesOnly) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::openPublicSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::checkPublicPeer);
      curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
      // Take no pooled connection to start with, and leave none for other requests.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      // A proxy would be the address connected; these requests go direct.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    // An empty string makes curl offer every encoding it supports and decode the body before
    // onWrite sees it.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // The handle is fully configured even when a file cannot be opened, so both paths go through
    // the same bookkeeping below.
    bool filesOpen = openFiles(*t);
    if (!r.bodyFile.empty() || !r.responseFile.empty()) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onTransferInfo);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    }
    if (t->bodyFd >= 0) {
      struct stat st {};
      ::fstat(t->bodyFd, &st);
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      // The file's size is sent as the upload length; uploads default to PUT, so other methods are
      // set as a custom request.
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
      if (r.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (!r.body.empty() || r.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        // curl reads the body from r.body without copying it, which works because the Transfer
        // owning the request lives until the handle is removed.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      }
    }
    bool hasExpect = false;
    for (const auto& [k, v] : r.headers) {
      if (iequals(k, "Expect")) hasExpect = true;
      std::string line = k + ": " + v;
      // curl drops a header written as "Name:" with nothing after it, so an empty value is sent as
      // "Name;".
      if (v.empty()) line = k + ";";  // curl's form for a header with an empty value
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // Model bodies are sent at once; waiting for 100-continue only adds a round trip.
    if (!hasExpect) t->headerList = curl_slist_append(t->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    // Both deadlines count from when the network thread adds the request, not from the call to
    // start.
    t->started = t->lastByte = std::chrono::steady_clock::now();
    byEasy[e] = t.get();
    RequestId id = t->id;
    Transfer* added = t.get();
    running[id] = std::move(t);
    // The transfer was briefly put into `running` so that failing here ends it the way a finished
    // one ends, without it ever joining the multi handle.
    if (!filesOpen) {
      // Nothing was sent: the caller learns why the file could not be used.
      HttpResult result;
      result.outcome = HttpResult::Outcome::NetworkError;
      result.errorCode = added->fileErrorCode;
      result.error = added->fileError;
      byEasy.erase(e);
      postComplete(*added, std::move(result));
      running.erase(id);
      // Lowered directly because removeTransfer would also remove the handle from the multi
      // handle, where it never was.
      active--;
      return;
    }
    curl_multi_add_handle(multi, e);
  }

  // Shared by completion, deadlines and cancel; an id no longer running, such as a cancel arriving
  // after completion, is ignored.
  void removeTransfer(RequestId id) {
    auto it = running.find(id);
    if (it == running.end()) return;
    curl_multi_remove_handle(multi, it->second->easy);
    byEasy.erase(it->second->easy);
    running.erase(it);
    active--;
  }

  // Gives errno-like names to common curl failures; any other code becomes "CURLE_" with its
  // number, e.g. 60 gives "CURLE_60".
  static std::string codeName(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_CONNECT: return "ECONNREFUSED";
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: return "ENOTFOUND";
      case CURLE_OPERATION_TIMEDOUT: return "ETIMEDOUT";
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING: return "ECONNRESET";
      case CURLE_PARTIAL_FILE: return "EPARTIAL";
      default: return "CURLE_" + std::to_string(static_cast<int>(code));
    }
  }

  // A file error takes precedence over curl's own code, and a refused address over curl's message;
  // on success the outcome keeps its default.
  void finishDone(CURLMsg* msg) {
    auto it = byEasy.find(msg->easy_handle);
    if (it == byEasy.end()) return;
    Transfer& t = *it->second;
    HttpResult result;
    result.status = t.status;
    result.statusText = t.statusText.empty() ? std::string(zv::statusText(t.status)) : t.statusText;
    result.headers = t.headers;
    // The file is complete and closed before the caller hears of it.
    t.closeFiles();
    if (msg->data.result != CURLE_OK && !t.fileErrorCode.empty()) {
      result.outcome = HttpResult::Outcome::NetworkError;
      result.errorCode = t.fileErrorCode;
      result.error = t.fileError;
    } else if (msg->data.result != CURLE_OK) {
      result.outcome = HttpResult::Outcome::NetworkError;
      result.errorCode = t.refusedAddress ? std::string(kNotPublicErrorCode) : codeName(msg->data.result);
      std::string detail = t.refusedAddress ? "the address is not on the public internet"
                                            : (t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(msg->data.result));
      result.error = result.errorCode + ": " + detail;
    }
    postComplete(t, std::move(result));
    removeTransfer(t.id);
  }

  // Ends transfers that went silent or over their whole-request limit; returns how
  // long the thread may sleep before the next deadline.
  std::chrono::milliseconds checkDeadlines() {
    auto now = std::chrono::steady_clock::now();
    // Sleeps at most one second, shorter when a deadline comes sooner: a 30 s stall limit with the
    // last byte 29.5 s ago leaves 500 ms.
    std::chrono::milliseconds wait{1000};
    std::vector<RequestId> expired;
    for (auto& [id, t] : running) {
      const auto& r = t->request;
      if (r.stallTimeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->lastByte + r.stallTimeout - now);
        if (left.count() <= 0) {
          HttpResult res;
          res.outcome = HttpResult::Outcome::Stalled;
          res.status = t->status;
          res.statusText = t->statusText;
          res.headers = t->headers;
          res.errorCode = "ESTALLED";
          res.error = "The server sent no data for " + formatDuration(r.stallTimeout) +
                      "; the request was stopped (stall time-out).";
          postComplete(*t, std::move(res));
          expired.push_back(id);
          // Skips the whole-request check so a stalled request is not also reported as timed out.
          continue;
        }
        wait = std::min(wait, left);
      }
      if (r.timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->started + r.timeout - now);
        if (left.count() <= 0) {
          HttpResult res;
          res.outcome = HttpResult::Outcome::TimedOut;
          res.status = t->status;
          res.errorCode = "ETIMEDOUT";
          res.error = "The request timed out after " + formatDuration(r.timeout) + ".";
          postComplete(*t, std::move(res));
          expired.push_back(id);
          continue;
        }
        wait = std::min(wait, left);
      }
    }
    // Removed after the loop because erasing from `running` while iterating it would invalidate
    // the iterator.
    for (auto id : expired) removeTransfer(id);
    // At least 1 ms, so a deadline already due never becomes a zero-time poll in a busy loop.
    return std::max(wait, std::chrono::milliseconds(1));
  }

  // Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
  // "1500 ms".
  static std::string formatDuration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
  }

  void run() {
    while (!stopping) {
      {
        std::deque<std::unique_ptr<Transfer>> adds;
        std::deque<RequestId> cancels;
        {
          std::lock_guard lock(mutex);
          // The queues are swapped out so the lock is held only briefly; adds run before cancels,
          // so a request cancelled in the same batch is found in `running`.
          adds.swap(toAdd);
          cancels.swap(toCancel);
        }
        for (auto& t : adds) addTransfer(std::move(t));
        for (auto id : cancels) removeTransfer(id);
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finishDone(msg);
      }
      auto wait = checkDeadlines();
      // Sleeps until socket activity, the next deadline or a curl_multi_wakeup from start, cancel
      // or the destructor.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Transfers still running when the client stops are dropped without any completion being
    // delivered.
    for (auto& [id, t] : running) curl_multi_remove_handle(multi, t->easy);
    running.clear();
    byEasy.clear();
  }
};

// The thread gets a raw Impl pointer; the destructor joins it before impl_ can be released.
HttpClient::HttpClient(Loop& loop, AddressRule isPublic) : impl_(std::make_shared<Impl>(loop, isPublic)) {
  globalInit();
  impl_->multi = curl_multi_init();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// The thread is stopped and joined before queued requests and call state are dropped, and the
// multi handle is cleaned up only after the thread is done with it; handlers are released here on
// the app thread.
HttpClient::~HttpClient() {
  impl_->stopping = true;
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->toAdd.clear();
  }
  impl_->calls.clear();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

// The calls entry is stored after the lock is released, which is enough because every delivery
// runs on the app thread and so only after start returns.
HttpClient::RequestId HttpClient::start(HttpRequest request, HttpHandlers handlers) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  auto call = std::make_shared<CallState>();
  call->handlers = std::move(handlers);
  RequestId id;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->nextId++;
    t->id = id;
    impl_->toAdd.push_back(std::move(t));
  }
  impl_->calls[id] = std::move(call);
  impl_->active++;
  curl_multi_wakeup(impl_->multi);
  return id;
}

// An unknown or finished id is ignored; once the entry is gone no handler of this call runs again,
// even for tasks already posted.
void HttpClient::cancel(RequestId id) {
  auto it = impl_->calls.find(id);
  if (it == impl_->calls.end()) return;
  impl_->calls.erase(it);  // the handlers go here, on the app thread
  {
    std::lock_guard lock(impl_->mutex);
    impl_->toCancel.push_back(id);
  }
  curl_multi_wakeup(impl_->multi);
}

// Collects onData chunks in a shared string and hands it to done with the result; with a response
// file nothing reaches onData, so the body is empty.
HttpClient::RequestId HttpClient::fetch(HttpRequest request,
                                        std::function<void(const HttpResult&, std::string body)> done) {
  auto body = std::make_shared<std::string>();
  HttpHandlers h;
  h.onData = [body](std::string_view bytes) { body->append(bytes); };
  h.onComplete = [body, done = std::move(done)](const HttpResult& r) { done(r, std::move(*body)); };
  return start(std::move(request), std::move(h));
}

// Atomic, so it can be read from either thread.
std::size_t HttpClient::activeCount() const { return impl_->active.load(); }

}  // namespace zv
