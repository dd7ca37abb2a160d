#pragma once
// The core of one running program: opens the data directory, owns the stores and
// services, and registers their bridge methods. Built and used on the app thread.
#include <functional>
#include <memory>
#include <string>

#include "app/paths.hpp"
#include "util/busy_marks.hpp"
#include "util/rpc.hpp"

namespace zv {
class HttpClient;
class Loop;
class SecretStore;
namespace sql {
class Database;
}
}  // namespace zv

namespace zv::app {

class KvStore;
class SettingsStore;
class Services;

struct ApplicationOptions {
  DataPaths paths;
  std::string userAgent;  // platform text used for platform-dependent defaults
  bool useKeyring = true;
  // Tells whether a bridge client is the desktop window (set by the host).
  std::function<bool(ClientId)> isDesktopClient = [](ClientId) { return false; };
};

class Application {
 public:
  Application(Loop& loop, Rpc& rpc, ApplicationOptions options);
  ~Application();

  // Runs the start-up steps that must finish before the interface mounts (data
  // migrations). `app.ready` answers once this has completed.
  void start();

  KvStore& kv() { return *kv_; }
  SettingsStore& settings() { return *settings_; }
  SecretStore& secrets() { return *secrets_; }
  sql::Database& database() { return *db_; }
  BusyMarks& busyMarks() { return busy_; }
  HttpClient& http();
  const DataPaths& paths() const { return options_.paths; }

 private:
  void registerMethods();

  Loop& loop_;
  Rpc& rpc_;
  ApplicationOptions options_;
  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<KvStore> kv_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<Services> services_;
  BusyMarks busy_;
  std::uint64_t logSink_ = 0;
  bool ready_ = false;
  std::vector<Reply> waitingForReady_;
};

// Platform text for defaults: "Macintosh; Mac OS X" on macOS, else the system name.
std::string platformUserAgent();
// "linux", "mac" or "windows".
std::string platformName();

}  // namespace zv::app
