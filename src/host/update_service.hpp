#pragma once
// The update service: checks the update endpoint at start and every two hours, downloads
// a newer bundle in the background (progress pushed to every window), keeps the update
// fields of the key-value store, and installs only when the header asks (`update.install`).
// Bridge: `update.status`, `update.install`, `update.restart`; notification `update.changed`.
// App thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zv {
class Loop;
class Rpc;
class HttpClient;
namespace app {
class KvStore;
}
}  // namespace zv

namespace zv::host {

struct UpdateConfig {
  std::string endpoint;       // the manifest's address
  std::string publicKey;      // minisign public key of the bundles
  std::string runningVersion;
  std::string platform;       // the manifest's key for this build
  // The installed program's folder (…/lib/zentrova); nullopt when running from a build folder.
  std::optional<std::filesystem::path> programDir;
  std::filesystem::path downloadDir;  // downloaded bundles wait here
  bool packageManaged = false;        // build switch: the package manager brings updates
  bool desktop = true;                // false in serve mode
  std::chrono::milliseconds interval = std::chrono::hours(2);
  // Ends the program and starts `program` in its place; false when that cannot be done.
  std::function<bool(std::string program)> restart;
};

// The settings this build was made with, for the running program: its own folder when it is
// installed, bundles kept under `dataDir`/updates, and a restart through the front door.
UpdateConfig builtInUpdateConfig(const std::string& dataDir, bool desktop);

class UpdateService {
 public:
  UpdateService(Loop& loop, Rpc& rpc, app::KvStore& kv, HttpClient& http, UpdateConfig config);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Once per process: decides whether updating is possible, resets the stored state once
  // the installed version runs, checks at once unless a downloaded update waits, and
  // starts the two-hourly timer.
  void start();
  // One check and, when a newer version exists, its download (what the timer runs).
  void checkAndDownload();
  Json status() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::host
