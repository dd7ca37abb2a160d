#pragma once
// Everything of the storage subsystem, built in dependency order over one database
// connection. The application creates it at start-up:
//
//   auto db = storage::openDatabaseFile(dataDir);        // throws StoreError (kind open)
//   storage::StorageServices storage(loop, *db, {dataDir, tempDir}, kvAdapter);
//   if (!storage.open()) show(storage.openError()->message);   // every call then fails
//   storage.migrations.runAll([] { mount(); });          // legacy, then image migration
//
// Other subsystems use `store` (generic tables), `chats`/`messages` (repository),
// `chatData`/`messageData` (result records, live lists, search), `versions` (earlier
// answers of a turn), `trash` (undoable deletion) and `images`.
#include <memory>
#include <string>

#include "storage/data_access.hpp"
#include "storage/image_store.hpp"
#include "storage/message_versions.hpp"
#include "storage/migrations.hpp"
#include "storage/object_store.hpp"
#include "storage/repository.hpp"
#include "storage/search_index.hpp"
#include "storage/trash.hpp"

namespace zv::storage {

struct StoragePaths {
  std::string dataDir;
  std::string tempDir;
};

class StorageServices {
 public:
  // `desktop`: images are kept as files (false keeps them as blobs in the database).
  StorageServices(Loop& loop, sql::Database& db, StoragePaths paths, KvAccess& kv, bool desktop = true);

  // Opens or upgrades the object database (backing it up first). False on failure;
  // the error is in openError() and every operation fails with it.
  bool open();
  const std::optional<Error>& openError() const { return store.openError(); }

  StoragePaths paths;
  ObjectStore store;
  ChatRepository chats;
  MessageRepository messages;
  ChatDefaults defaults;
  SearchIndex search;
  Trash trash;  // before chatData, which deletes into it
  ChatDataAccess chatData;
  MessageDataAccess messageData;
  MessageVersions versions;
  ImageStore images;
  Migrations migrations;
};

}  // namespace zv::storage
