#pragma once
// Bringing chats and providers in from a file: the file is staged (uploaded in pieces
// from a browser tab, or chosen in the desktop window's open dialog), read off the app
// thread into a preview of what would be added, and applied in one transaction.
//
// Chats get new ids and keep their times; each remembers where it came from in its
// `importSource` field, so a second import of the same file adds nothing twice (a chat
// of an own export whose id is still stored here counts as already present too).
// Providers are matched by key. Records are written into the tables, so the live lists
// of every window show the new chats at once.
//
// App thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/import_formats.hpp"
#include "util/json.hpp"

namespace zv {
class Loop;
class WorkerPool;
namespace storage {
class StorageServices;
}
namespace providers {
class ProviderService;
}
}  // namespace zv

namespace zv::app {

struct ImportDeps {
  Loop& loop;
  storage::StorageServices& storage;
  providers::ProviderService& providers;
  WorkerPool& workers;
  std::string tempDir;  // uploads are kept in a private folder below it until applied
  ImportLimits limits = {};
};

class ImportService {
 public:
  explicit ImportService(ImportDeps deps);
  ~ImportService();
  ImportService(const ImportService&) = delete;
  ImportService& operator=(const ImportService&) = delete;

  // An upload in pieces: `begin` refuses a size above the limit before anything is sent;
  // pieces must arrive in order (`offset` = bytes received so far).
  Json begin(const std::string& name, std::uint64_t size);
  Json appendChunk(const std::string& id, std::uint64_t offset, std::string_view bytes);
  // A file chosen in the desktop window's open dialog, read where it lies.
  Json stageFile(const std::string& path);

  // Reads the staged file on a worker thread; answers { success, importId, format,
  // chats, messages, providers, duplicateChats, duplicateProviders, ... } or an error.
  void preview(const std::string& id, std::function<void(Json)> done);
  // Writes what the preview showed (less anything imported meanwhile), all or nothing.
  Json apply(const std::string& id);
  Json discard(const std::string& id);

 private:
  struct Staged {
    std::string name;
    std::string path;
    std::string folder;  // our private folder to remove, "" for a file chosen in place
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    bool reading = false;
    std::shared_ptr<const ImportSet> set;
    std::chrono::steady_clock::time_point lastUse;
  };
  struct Plan;

  Staged* find(const std::string& id);
  std::string add(Staged staged);
  void drop(const std::string& id);
  void expireOld();
  Plan plan(const ImportSet& set);
  Json describe(const std::string& id, const Staged& staged, const Plan& plan);

  ImportDeps deps_;
  std::map<std::string, Staged> staged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The record of a refused file: `error` in English for the log, `errorKey` for the page.
Json importFailure(const std::string& code, const std::string& detail = {});

}  // namespace zv::app
