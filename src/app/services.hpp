#pragma once
// The subsystems of a running program, built in dependency order over one database
// connection: storage, providers, tools and the conversation engine, with their
// bridge methods registered.
#include <functional>
#include <memory>

#include "util/json.hpp"

namespace zv {
class HttpClient;
class Loop;
class Rpc;
class BusyMarks;
class SecretStore;
namespace sql {
class Database;
}
}  // namespace zv

namespace zv::app {

class KvStore;
class SettingsStore;
struct DataPaths;

class Services {
 public:
  Services(Loop& loop, Rpc& rpc, sql::Database& db, KvStore& kv, SettingsStore& settings, const SecretStore& secrets,
           BusyMarks& busy, const DataPaths& paths);
  ~Services();

  // Runs the legacy and image migrations, then calls `done` (on the app thread).
  void runMigrations(std::function<void()> done);
  // The one client of the network thread, for services built beside these.
  HttpClient& http();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::app
