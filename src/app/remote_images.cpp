/*
 * Fetches images named by http or https addresses in answers and judges them by their bytes, not
 * by what the server declares. load answers from the image cache when the cached bytes still sniff
 * as an image, joins a download already running for the same address, or starts a new one. The
 * HTTP handlers stop early on a bad status, a non-image type or a size over the limit, and finish
 * hands the single result to every waiter. The bridge methods open the image in the system viewer
 * or return it as a data URL.
 */
#include "app/remote_images.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "app/system_opener.hpp"
#include "app/version.hpp"
#include "providers/http_client.hpp"
#include "storage/image_store.hpp"
#include "storage/text.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"

namespace zv::app {

namespace {
// Sent when the HTTP client refuses a host that is not public, which it does unless the limits
// allow private addresses.
constexpr const char* kPrivateAddressText =
    "Images on this computer or its local network are not loaded from answers";
}  // namespace

namespace {

const log::Logger logger("RemoteImage");

// Lowercases through unsigned char so that bytes above 127 never reach tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Addresses can be long and carry tokens in their query; the log gets the front part only.
std::string forLog(std::string_view url) {
  return url.size() > 160 ? std::string(url.substr(0, 160)) + "…" : std::string(url);
}

// Rounds up to whole megabytes: 1 byte gives "1 MB", exactly 20 × 1048576 bytes gives "20 MB", and
// one byte more gives "21 MB".
std::string megabytes(std::size_t bytes) { return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MB"; }

// "image/png; charset=x" -> "image/png".
std::string mediaType(std::string_view header) {
  // Keeps the part before the first semicolon, trims white space and lowercases it, so "Image/PNG
  // ; x" gives "image/png" and an empty header gives "".
  auto semi = header.find(';');
  std::string_view type = header.substr(0, semi);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
  return lower(type);
}

// Types a server may send for image bytes without naming the image type.
bool genericBinaryType(const std::string& type) {
  // An empty type counts as generic, so a response without Content-Type passes the header check
  // and is judged by its bytes alone.
  return type.empty() || type == "application/octet-stream" || type == "binary/octet-stream";
}

struct TypeExtensions {
  const char* type;
  std::vector<const char*> extensions;  // the first is the one appended
};

// Built once on first use; each type lists the extensions that already count as right for it.
const std::vector<TypeExtensions>& typeExtensions() {
  static const std::vector<TypeExtensions> table = {
      {"image/png", {"png", "apng"}},       {"image/jpeg", {"jpg", "jpeg", "jpe", "jfif"}},
      {"image/gif", {"gif"}},               {"image/webp", {"webp"}},
      {"image/bmp", {"bmp", "dib"}},        {"image/x-icon", {"ico"}},
      {"image/tiff", {"tiff", "tif"}},      {"image/svg+xml", {"svg"}},
      {"image/avif", {"avif"}},             {"image/heic", {"heic", "heif"}},
      {"image/jxl", {"jxl"}},
  };
  return table;
}

// Exact match only; the types passed here come from sniffImageType, which returns them in
// lowercase.
const TypeExtensions* extensionsOf(const std::string& mimeType) {
  for (const auto& entry : typeExtensions())
    if (mimeType == entry.type) return &entry;
  return nullptr;
}

// Decodes only a percent sign followed by two hex digits; anything else stays as written, so
// "a%2Fb" gives "a/b" and "100%" stays "100%".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The last segment of the address's path, without query and fragment; "" when the path
// ends in "/" or is empty.
std::string lastPathSegment(std::string_view url) {
  // An address without a scheme separator, such as the empty address passed for cached names,
  // gives "".
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash);
  std::string segment = percentDecode(path.substr(path.rfind('/') + 1));
  // A decoded NUL or control character never becomes part of a file name.
  segment.erase(std::remove_if(segment.begin(), segment.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                segment.end());
  return segment;
}

// Copies the binary value of a cache entry's data field into a byte string.
std::string bytesOf(const Json& value) {
  const auto& b = value.get_binary();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Names the declared type in the message only when it was a specific one, e.g. "(text/html)".
std::string notAnImage(const std::string& declared) {
  return declared.empty() || genericBinaryType(declared) ? "The address did not return an image"
                                                         : "The address did not return an image (" + declared + ")";
}

}  // namespace

// Decides the type from leading bytes alone: fixed signatures at fixed offsets, and for ftyp
// containers the four bytes at offset 8. An empty result means no image type was recognised.
std::string sniffImageType(std::string_view b) {
  // Checks the length before comparing, so a short body is never read past its end.
  auto at = [&](std::size_t offset, std::string_view magic) { return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic; };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // A BMP also needs more than 14 bytes, so a short text that begins with "BM" is not taken for
  // one.
  if (at(0, "BM") && b.size() > 14) return "image/bmp";
  if (at(0, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "image/tiff";
  if (at(4, "ftyp")) {
    if (at(8, "avif") || at(8, "avis")) return "image/avif";
    if (at(8, "heic") || at(8, "heix") || at(8, "mif1") || at(8, "msf1")) return "image/heic";
  }
  if (at(0, "\xff\x0a") || at(0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12))) return "image/jxl";
  // SVG: optional BOM, white space, XML prologue, comments and doctype, then <svg.
  std::string_view text = b.substr(0, 4096);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  for (;;) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    // The tag name must end at white space, ">" or "/", so "<svgx" is not taken for SVG.
    if (text.substr(0, 4) == "<svg" && text.size() > 4 &&
        (std::isspace(static_cast<unsigned char>(text[4])) || text[4] == '>' || text[4] == '/'))
      return "image/svg+xml";
    // Each pass skips one prologue, comment or declaration; any other content, or one left
    // unclosed, ends the search with "".
    std::string_view close;
    if (text.substr(0, 2) == "<?") close = "?>";
    else if (text.substr(0, 4) == "<!--") close = "-->";
    else if (text.substr(0, 2) == "<!") close = ">";
    else return "";
    auto end = text.find(close);
    if (end == std::string_view::npos) return "";
    text.remove_prefix(end + close.size());
  }
}

// Accepts only http or https addresses of at most 8192 bytes with no control character, space or
// DEL, and a non-empty host after any user part; the scheme is matched regardless of case.
bool isRemoteImageAddress(std::string_view url) {
  if (url.empty() || url.size() > 8192) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string head = lower(url.substr(0, 8));
  std::size_t hostStart = startsWith(head, "https://") ? 8 : startsWith(head, "http://") ? 7 : 0;
  if (hostStart == 0) return false;
  std::string_view rest = url.substr(hostStart);
  auto hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

// Takes the last path segment, then the alt text, then the title, with a timestamped fallback for
// pickImageFileName. When the type is known but the extension is not one of its own, the type's
// first extension is appended: "photo.php" as image/jpeg becomes "photo.php.jpg", while
// "photo.JPEG" stays as it is.
std::string remoteImageFileName(std::string_view url, const std::string& alt, const std::string& title,
                                const std::string& mimeType, std::int64_t nowMs) {
  std::string candidate = lastPathSegment(url);
  if (storage::trimText(candidate).empty()) candidate = alt;
  if (storage::trimText(candidate).empty()) candidate = title;
  std::string name = storage::pickImageFileName(candidate, "zentrova_image_" + std::to_string(nowMs), mimeType);
  const TypeExtensions* known = extensionsOf(mimeType);
  if (!known) return name;
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
  for (const char* allowed : known->extensions)
    if (ext == allowed) return name;
  // Keep the name the user recognises and make the type plain to the system.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name + "." + known->extensions.front();
}

// ---- RemoteImageLoader ----

struct RemoteImageLoader::Pending {
  // One caller of load waiting on a shared download, with its own alt and title for its file name.
  struct Waiter {
    std::string alt;
    std::string title;
    Done done;
  };
  HttpClient::RequestId request = 0;
  std::vector<Waiter> waiters;
  std::string body;
  std::string declaredType;
};

RemoteImageLoader::RemoteImageLoader(HttpClient& http, storage::ImageCacheService& cache, RemoteImageLimits limits)
    : http_(http), cache_(cache), limits_(limits) {}

// Cancels every download still in progress.
RemoteImageLoader::~RemoteImageLoader() {
  for (auto& [url, pending] : pending_) http_.cancel(pending->request);
}

void RemoteImageLoader::load(const std::string& url, const std::string& alt, const std::string& title, Done done) {
  if (!isRemoteImageAddress(url)) {
    done(std::nullopt, "Only http and https image addresses can be loaded");
    return;
  }
  // A cached entry is used only when its bytes still sniff as an image. The stored name is passed
  // in as alt with an empty address, so it keeps its stem and only has its extension corrected.
  if (auto entry = cache_.getCachedImage(url)) {
    std::string bytes = bytesOf((*entry)["data"]);
    std::string type = sniffImageType(bytes);
    if (!type.empty()) {
      std::string stored = entry->value("fileName", std::string());
      std::string name = stored.empty() ? remoteImageFileName(url, alt, title, type, storage::nowMs())
                                        : remoteImageFileName("", stored, "", type, storage::nowMs());
      logger.debug("from the cache:", forLog(url));
      done(RemoteImage{std::move(bytes), type, std::move(name), true}, {});
      return;
    }
    // An entry that is no image (written by an older version) is fetched again.
    logger.warn("cached entry is not an image, fetching again:", forLog(url));
  }
  // A second load for an address that is already downloading joins its waiters instead of sending
  // another request.
  if (auto it = pending_.find(url); it != pending_.end()) {
    it->second->waiters.push_back({alt, title, std::move(done)});
    return;
  }

  auto pending = std::make_shared<Pending>();
  pending->waiters.push_back({alt, title, std::move(done)});
  pending_[url] = pending;

  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8"},
                     {"User-Agent", std::string(kProductName) + "/" + kVersion}};
  request.followRedirects = true;
  // Redirects are followed, and non-public hosts are refused unless the limits allow them; one
  // timeout value serves for both the whole request and a stall.
  request.publicAddressesOnly = !limits_.allowPrivateAddresses;
  request.timeout = limits_.timeout;
  request.stallTimeout = limits_.timeout;

  HttpHandlers handlers;
  // The handlers hold only a weak pointer: once finish has erased the entry, any later callback
  // finds nothing and returns.
  std::weak_ptr<Pending> weak = pending;
  handlers.onHead = [this, url, weak](const HttpResponseHead& head) {
    auto p = weak.lock();
    if (!p) return;
    if (head.status < 200 || head.status >= 300) {
      // Uses the server's reason text or else the standard text for the code, e.g. "Failed to
      // fetch image: 404 Not Found".
      std::string text = head.statusText.empty() ? std::string(statusText(head.status)) : head.statusText;
      finish(url, std::nullopt, "Failed to fetch image: " + std::to_string(head.status) + (text.empty() ? "" : " " + text));
      return;
    }
    p->declaredType = mediaType(findHeader(head.headers, "Content-Type"));
    // The declared type rules out only answers that are plainly not images, such as text/html; the
    // bytes decide in onComplete.
    if (!startsWith(p->declaredType, "image/") && !genericBinaryType(p->declaredType)) {
      finish(url, std::nullopt, notAnImage(p->declaredType));
      return;
    }
    std::string length = findHeader(head.headers, "Content-Length");
    // A Content-Length made only of digits is compared with maxBytes; more than 12 digits counts
    // as too large without parsing, which keeps stoull from overflowing. Other lengths are checked
    // as the bytes arrive.
    if (!length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
        (length.size() > 12 || std::stoull(length) > limits_.maxBytes)) {
      finish(url, std::nullopt, "The image is larger than " + megabytes(limits_.maxBytes));
    }
  };
  handlers.onData = [this, url, weak](std::string_view bytes) {
    auto p = weak.lock();
    if (!p) return;
    // Checked before appending, so the body never holds more than maxBytes.
    if (p->body.size() + bytes.size() > limits_.maxBytes) {
      finish(url, std::nullopt, "The image is larger than " + megabytes(limits_.maxBytes));
      return;
    }
    p->body.append(bytes);
  };
  handlers.onComplete = [this, url, weak](const HttpResult& result) {
    auto p = weak.lock();
    if (!p) return;
    if (!result.ok()) {
      // Timeouts and stalls get their own message, and a refused non-public host gets the
      // local-network text.
      bool late = result.outcome == HttpResult::Outcome::TimedOut || result.outcome == HttpResult::Outcome::Stalled;
      if (result.errorCode == kNotPublicErrorCode) {
        finish(url, std::nullopt, kPrivateAddressText);
        return;
      }
      finish(url, std::nullopt, late ? "The image download timed out" : "Failed to fetch image: " + result.error);
      return;
    }
    if (result.status < 200 || result.status >= 300) {
      finish(url, std::nullopt, "Failed to fetch image: " + std::to_string(result.status));
      return;
    }
    std::string type = sniffImageType(p->body);
    if (type.empty()) {
      finish(url, std::nullopt, notAnImage(p->declaredType));
      return;
    }
    // The name used for the cache comes from the first waiter's alt and title.
    const auto& first = p->waiters.front();
    std::string name = remoteImageFileName(url, first.alt, first.title, type, storage::nowMs());
    // A failure to cache is only logged; the image is still delivered.
    try {
      cache_.cacheImage(url, p->body, type, name);
      logger.info("Image cached successfully for " + forLog(url));
    } catch (const std::exception& e) {
      logger.warn("Failed to cache image for " + forLog(url) + ":", e);
    }
    finish(url, RemoteImage{std::move(p->body), type, std::move(name), false}, {});
  };
  pending->request = http_.start(std::move(request), std::move(handlers));
}

// Erases the entry before calling anyone, so a second finish for the same address returns at once,
// and a waiter that calls load again starts a new download.
void RemoteImageLoader::finish(const std::string& url, std::optional<RemoteImage> image, const std::string& error) {
  auto it = pending_.find(url);
  if (it == pending_.end()) return;
  auto pending = it->second;
  pending_.erase(it);
  http_.cancel(pending->request);  // nothing more of this download is wanted
  if (!error.empty()) logger.warn("cannot load", forLog(url) + ":", error);
  for (std::size_t i = 0; i < pending->waiters.size(); ++i) {
    auto& waiter = pending->waiters[i];
    if (!image) {
      waiter.done(std::nullopt, error);
      continue;
    }
    // Every waiter but the last gets a copy and the last takes the bytes by move; waiters after
    // the first get a file name from their own alt and title.
    RemoteImage copy = i + 1 < pending->waiters.size() ? *image : std::move(*image);
    if (i > 0) copy.fileName = remoteImageFileName(url, waiter.alt, waiter.title, copy.mimeType, storage::nowMs());
    waiter.done(std::move(copy), {});
  }
}

// ---- bridge ----

namespace {

constexpr const char* kSvgNotOpenedText = "SVG images are shown in the answer only; they are not opened outside";

}  // namespace

void registerRemoteImageMethods(Rpc& rpc, RemoteImageLoader& loader, std::string tempDir) {
  rpc.addAsync("images.openRemote", [&loader, tempDir](const Json& params, Reply reply, const CallContext& ctx) {
    std::string url = requireText(params, "url");
    std::string alt = optionalText(params, "alt").value_or("");
    std::string title = optionalText(params, "title").value_or("");
    ClientId client = ctx.client;
    // Only a client with a system opener downloads the image and writes a file for the viewer.
    if (!systemOpenerAvailable(client)) {
      // A browser tab opens the address itself; nothing is downloaded for it.
      reply.ok(Failure("open the address in the browser", "", {{"openInPage", true}}));
      return;
    }
    loader.load(url, alt, title, [reply, tempDir, client, url](std::optional<RemoteImage> image, std::string error) {
      if (!image) {
        reply.ok(Failure(error));
        return;
      }
      // An SVG is a document: the system's viewer for it may be a browser that runs its
      // scripts from the disk. It shows in the answer, where an <img> keeps it inert.
      if (image->mimeType == "image/svg+xml") {
        reply.ok(Failure(kSvgNotOpenedText));
        return;
      }
      std::string path;
      try {
        // The file goes into tempDir under the image's file name, and its path is handed to the
        // system opener.
        path = storage::writeTempImageFile(tempDir, image->bytes, image->fileName);
      } catch (const std::exception& e) {
        logger.error("cannot write the image for the viewer:", e);
        reply.ok(Failure(e.what()));
        return;
      }
      openWithSystem(client, path, [reply, url](std::string openError) {
        if (!openError.empty()) {
          logger.warn("cannot open", forLog(url) + ":", openError);
          reply.ok(Failure(openError));
          return;
        }
        reply.ok(success());
      });
    });
  });

  // Returns the image inline as "data:<type>;base64,...", an SVG included, for the page to show
  // itself.
  rpc.addAsync("imageCache.load", [&loader](const Json& params, Reply reply, const CallContext&) {
    std::string url = requireText(params, "url");
    loader.load(url, "", "", [reply](std::optional<RemoteImage> image, std::string error) {
      if (!image) {
        reply.ok(Failure(error));
        return;
      }
      reply.ok(success({{"mimeType", image->mimeType},
                       {"dataUrl", "data:" + image->mimeType + ";base64," + storage::base64Encode(image->bytes)}}));
    });
  });
}

}  // namespace zv::app
