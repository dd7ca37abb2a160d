#pragma once
// A WebDAV client for one backup folder, on the core's network thread: PROPFIND
// (Depth 1) lists it, MKCOL makes it, PUT to a temporary name then MOVE (Overwrite)
// stores a file whole or not at all, GET downloads to a file, DELETE removes. Bodies
// stream between files and the network thread. Include in .cpp files only (Asio).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_target.hpp"
#include "backup/webdav_listing.hpp"

namespace zv {
class HttpClient;
struct HttpRequest;
struct HttpResult;
}  // namespace zv

namespace zv::backup {

// A failed step: `key` is a catalogue key ("backup.error.auth", "backup.error.unreachable",
// "backup.error.notWebdav", "backup.error.diskFull", "backup.error.serverFull",
// "backup.error.server", "backup.error.transfer"), `detail` the technical reason.
struct DavError {
  std::string key;
  std::string detail;
};

using DavProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

class WebDavClient {
 public:
  WebDavClient(HttpClient& http, FolderAddress folder, std::string user, std::string password);

  // The folder's files (the folder itself and sub-folders left out); creates the folder
  // when it is missing, its parent must exist.
  boost::asio::awaitable<std::optional<DavError>> ensureFolder();
  boost::asio::awaitable<std::optional<DavError>> list(std::vector<DavResource>& out);
  // Stores `localFile` as `name`: the server never shows a partial file under that name,
  // and a failed upload leaves no temporary behind (as far as the server lets us delete).
  boost::asio::awaitable<std::optional<DavError>> upload(std::string localFile, std::string name, DavProgress progress);
  // Writes `name` into `localFile`; a cut or failed download is an error.
  boost::asio::awaitable<std::optional<DavError>> download(std::string name, std::string localFile, DavProgress progress);
  boost::asio::awaitable<std::optional<DavError>> remove(std::string name);

  // Maps a finished request to an error (nullopt when its status is one of `okStatuses`).
  static std::optional<DavError> classify(const HttpResult& result, std::initializer_list<long> okStatuses);

 private:
  struct Answer;
  HttpRequest request(const char* method, std::string url, std::vector<std::pair<std::string, std::string>> headers) const;
  boost::asio::awaitable<Answer> send(HttpRequest request, DavProgress progress);

  HttpClient& http_;
  FolderAddress folder_;
  std::string authorization_;
};

}  // namespace zv::backup
