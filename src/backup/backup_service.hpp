#pragma once
// Backups of this data directory to the user's WebDAV folder: settings, "Back up now",
// automatic backups on an interval, the list on the server and restore. Registers the
// `backup.*` bridge methods and pushes `backup.progress`, `backup.changed` and
// `backup.restored`. App thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zv {
class HttpClient;
class WorkerPool;
class Loop;
class Rpc;
class SecretStore;
}  // namespace zv

namespace zv::backup {

struct BackupConfig {
  std::filesystem::path dataDir;
  std::string machine;      // shown in the list and put in file names
  std::string appVersion;   // written into each backup's manifest
  // Ends the program and starts it again (the restored data is swapped in at start);
  // false when that cannot be done, and the user is asked to restart.
  std::function<bool()> restart;
  // How often the automatic schedule is looked at.
  std::chrono::milliseconds checkEvery = std::chrono::minutes(5);
};

class BackupService {
 public:
  BackupService(Loop& loop, Rpc& rpc, HttpClient& http, const SecretStore& secrets, BackupConfig config);
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // Starts the automatic schedule.
  void start();

 private:
  struct Impl;
  std::unique_ptr<WorkerPool> workers_;  // ends before the loop does
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::backup
