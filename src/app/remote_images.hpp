#pragma once
// Remote images from model answers, fetched only when the user asks (a click, or the
// auto-load setting): looked up in the image cache, downloaded on a miss (http and https
// only, size- and time-limited, images only) and stored in the cache, so a second use
// reads no network. Opening in the system viewer and showing in the page share this path.
//
// App thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv {
class HttpClient;
class Rpc;
}  // namespace zv
namespace zv::storage {
class ImageCacheService;
}

namespace zv::app {

struct RemoteImage {
  std::string bytes;
  std::string mimeType;  // always an image type
  std::string fileName;  // safe to hand to the system viewer: its extension matches the type
  bool fromCache = false;
};

struct RemoteImageLimits {
  std::size_t maxBytes = 20 * 1024 * 1024;
  std::chrono::milliseconds timeout{30000};
  // Addresses come from answers: this computer and its local network are off limits
  // (tests serve their images on loopback).
  bool allowPrivateAddresses = false;
};

// The image type the bytes carry by their signature ("image/png", ...); "" when unknown.
// SVG counts when the text starts with an <svg> element (after an XML prologue).
std::string sniffImageType(std::string_view bytes);

// True for an absolute http or https address with a host and no spaces or control characters.
bool isRemoteImageAddress(std::string_view url);

// The viewer's file name: the address's last path segment (decoded, without query and
// fragment), else the alt or title text, else "zentrova_image_<ms>"; its extension is
// replaced when it does not belong to the image type (an "x.html" holding a PNG must not
// reach the system as a web page).
std::string remoteImageFileName(std::string_view url, const std::string& alt, const std::string& title,
                                const std::string& mimeType, std::int64_t nowMs);

class RemoteImageLoader {
 public:
  // `image` is set on success; otherwise `error` says why, in words for the user.
  using Done = std::function<void(std::optional<RemoteImage> image, std::string error)>;

  RemoteImageLoader(HttpClient& http, storage::ImageCacheService& cache, RemoteImageLimits limits = {});
  // Cancels running downloads; their callers get no answer.
  ~RemoteImageLoader();
  RemoteImageLoader(const RemoteImageLoader&) = delete;
  RemoteImageLoader& operator=(const RemoteImageLoader&) = delete;

  // From the cache, else downloaded and cached. Loads of one address that overlap share
  // one download. `done` may run before load returns (cache hits and refused addresses).
  void load(const std::string& url, const std::string& alt, const std::string& title, Done done);

  std::size_t downloadsRunning() const { return pending_.size(); }

 private:
  struct Pending;
  void finish(const std::string& url, std::optional<RemoteImage> image, const std::string& error);

  HttpClient& http_;
  storage::ImageCacheService& cache_;
  RemoteImageLimits limits_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

// `images.openRemote` (desktop window: cache or download, temporary file, system viewer)
// and `imageCache.load` (the image as a data: address for the page).
void registerRemoteImageMethods(Rpc& rpc, RemoteImageLoader& loader, std::string tempDir);

}  // namespace zv::app
