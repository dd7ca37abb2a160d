#include "storage/storage.hpp"

#include "storage/database_file.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/untitled_chats.hpp"
#include "util/log.hpp"

namespace zv::storage {

namespace {
ObjectStore::Options backupOptions(sql::Database& db) {
  ObjectStore::Options options;
  options.backup = [&db](const std::string& reason) { backupDatabase(db, reason); };
  return options;
}
}  // namespace

StorageServices::StorageServices(Loop& loop, sql::Database& db, StoragePaths p, KvAccess& kv, bool desktop)
    : paths(std::move(p)),
      store(loop, db, zentrovaSchema(), backupOptions(db)),
      chats(store),
      messages(store, chats),
      defaults(kv),
      search(store),
      trash(store, chats),
      chatData(chats, messages, defaults, search, trash),
      messageData(chats, messages),
      versions(store, chats),
      images(store, paths.dataDir, desktop),
      migrations(store, chats, images, kv, paths.dataDir, desktop) {
  migrations.setBackup([&db](const std::string& reason) { backupDatabase(db, reason); });
}

bool StorageServices::open() {
  if (!store.open()) return false;
  try {
    trash.restoreLeftovers();
  } catch (const std::exception&) {
    // The records stay in the trash; the next start tries again.
  }
  try {
    messages.removeOrphanMessages();
  } catch (const std::exception& e) {
    // Left for the next start; the store itself is fine.
    log::Logger("MessageDatabase").warn("orphan messages not removed:", e);
  }
  try {
    // Text an answer streamed before a crash joins its message.
    messages.recoverStreamed();
  } catch (const std::exception&) {
    // The rows stay beside their messages; the next start tries again.
  }
  try {
    fillFirstQuestions(store);
  } catch (const std::exception&) {
    // Those chats show the untitled text until their next send; nothing is lost.
  }
  try {
    search.prepare();
  } catch (const std::exception&) {
    // Search falls back to preparing on first use; the store itself is fine.
  }
  return true;
}

}  // namespace zv::storage
