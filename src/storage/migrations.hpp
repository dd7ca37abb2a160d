#pragma once
// The two start-up migrations, run one after the other before the interface mounts.
//
// Legacy migration: copies chats and messages of the earlier storage layout into
// `zv_chats` and `zv_messages`, once (marker "zentrova.migration.legacy.v1.done" in
// the key-value store). The earlier layout is two SQLite files in the data directory:
//   "ChatDatabase"    with a table "chats",
//   "MessageDatabase" with a table "messages",
// each row holding one record as JSON text in its column `data` (other columns, such
// as a key column, are ignored; a table without a `data` column is read from its last
// column). They are opened read-only, never created, written or deleted.
//
// Image migration: moves images still held as blobs in `zv_files` into image files and
// points their records at them. It has no marker: once every image is a file it finds
// nothing to do; a failed image is retried at the next start.
//
// Before either migration writes anything, the database is backed up beside itself.
#include <functional>
#include <string>
#include <vector>

#include "storage/image_store.hpp"
#include "storage/kv_access.hpp"
#include "storage/repository.hpp"

namespace zv::storage {

class Migrations {
 public:
  static constexpr const char* kLegacyMarker = "zentrova.migration.legacy.v1.done";

  Migrations(ObjectStore& store, ChatRepository& chats, ImageStore& images, KvAccess& kv, std::string dataDir,
             bool desktop);

  // Yields { chatsMigrated, messagesMigrated }; fails only when a bulk write fails
  // (the marker is then left unset, so the next start tries again).
  void runLegacyMigration(std::function<void(Result<Json>)> done);
  // Never fails.
  void runImageMigration(std::function<void()> done);
  // Legacy then image migration; `done` gets the legacy result (or its error).
  void runAll(std::function<void(Result<Json>)> done);

  // Called once before the first write of a migration (the database backup).
  void setBackup(std::function<void(const std::string& reason)> backup) { backup_ = std::move(backup); }

  // All records of a legacy table; empty when the file or table is missing or
  // anything fails. Never creates the file.
  static std::vector<Json> readLegacyTable(const std::string& path, const std::string& table);
  static Json convertLegacyChat(const Json& legacy, std::int64_t now);
  static Json convertLegacyMessage(const Json& legacy, std::int64_t now);

 private:
  ObjectStore& store_;
  ChatRepository& chats_;
  ImageStore& images_;
  KvAccess& kv_;
  std::string dataDir_;
  bool desktop_;
  bool imageMigrationRan_ = false;
  std::function<void(const std::string&)> backup_;
};

}  // namespace zv::storage
