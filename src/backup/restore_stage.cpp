/*
 * Stages a downloaded backup for restore and swaps it into the data directory later. stageRestore
 * unpacks into the pending folder, checks the database and writes a "ready" marker last; only a
 * folder holding that marker counts as staged. applyPendingRestore moves the staged database and
 * images into place, discarding a folder without the marker.
 */
#include "backup/restore_stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "backup/backup_archive.hpp"
#include "host/bundle_archive.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "util/private_files.hpp"

namespace zv::backup {

namespace fs = std::filesystem;

namespace {
constexpr const char* kReadyMarker = "ready";
constexpr const char* kDatabase = "zentrova.db";

bool diskFull(const std::string& message) {
  return message.find("No space left") != std::string::npos || message.find("ENOSPC") != std::string::npos;
}

// The symlink_status check refuses a symlink in the database's place as well as a missing file.
void checkDatabase(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
    throw RestoreError("backup.error.corrupt", "the backup holds no database");
  }
  try {
    sql::Database db(file.string(), /*create=*/false);
    sql::Statement check(db, "PRAGMA integrity_check");
    if (!check.step() || check.getText(0) != "ok") {
      throw RestoreError("backup.error.corrupt", "the database in the backup is damaged");
    }
    // A version above kSchemaVersion gets its own key; below 1, or lacking the chats or messages
    // table, counts as corrupt.
    int version = db.userVersion();
    if (version > storage::kSchemaVersion) {
      throw RestoreError("backup.error.newerVersion", "the backup was made by a newer version of Zentrova");
    }
    if (version < 1 || !db.hasTable(storage::tables::chats) || !db.hasTable(storage::tables::messages)) {
      throw RestoreError("backup.error.corrupt", "the backup's database is not a Zentrova database");
    }
  } catch (const sql::SqliteError& e) {
    throw RestoreError("backup.error.corrupt", std::string("the database in the backup cannot be read: ") + e.what());
  }
}

// Open and fsync errors are ignored; this only makes data already written durable.
void syncPath(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

void stageRestore(const fs::path& archive, const fs::path& dataDir) {
  fs::path pending = dataDir / kRestorePending;
  // Any earlier staging is cleared so its leftovers cannot mix into this one.
  discardRestore(dataDir);
  try {
    host::unpackBundle(archive, kArchiveDataFolder, pending);
    checkDatabase(pending / kDatabase);
    // A backup without images restores to no images, not to the ones here now.
    files::makePrivateDir((pending / "images").string(), true);
    // SQLite may leave its journal files from the check; the database file alone counts.
    std::error_code ec;
    fs::remove(pending / (std::string(kDatabase) + "-wal"), ec);
    fs::remove(pending / (std::string(kDatabase) + "-shm"), ec);
    files::makePrivateFile((pending / kDatabase).string());
    syncPath(pending / kDatabase);
    {
      // The marker comes only after the database is checked and synced, so its presence means
      // staging finished.
      std::ofstream marker(pending / kReadyMarker);
      marker << "1\n";
      // The message names ENOSPC so the catch below maps it to diskFull.
      if (!marker.flush()) throw std::runtime_error("ENOSPC: cannot write the restore marker");
    }
    syncPath(pending / kReadyMarker);
    // Syncing the folder makes the new directory entries durable, not only the file contents.
    syncPath(pending);
  } catch (const RestoreError&) {
    discardRestore(dataDir);
    throw;
  } catch (const std::exception& e) {
    discardRestore(dataDir);
    std::string message = e.what();
    throw RestoreError(diskFull(message) ? "backup.error.diskFull" : "backup.error.corrupt", message);
  }
}

bool restorePending(const fs::path& dataDir) {
  std::error_code ec;
  return fs::exists(dataDir / kRestorePending / kReadyMarker, ec);
}

void discardRestore(const fs::path& dataDir) {
  std::error_code ec;
  fs::remove_all(dataDir / kRestorePending, ec);
}

bool applyPendingRestore(const fs::path& dataDir) {
  fs::path pending = dataDir / kRestorePending;
  std::error_code ec;
  if (!fs::exists(pending, ec)) return false;
  if (!restorePending(dataDir)) {
    discardRestore(dataDir);  // a staging the last run did not finish
    return false;
  }
  fs::path db = dataDir / kDatabase;
  if (fs::exists(pending / kDatabase, ec)) {
    // The old journal files belong to the old database: SQLite would replay them onto the
    // new one. They go first; the old data was backed up before the restore was staged.
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    fs::rename(pending / kDatabase, db);
  }
  if (fs::exists(pending / "images", ec)) {
    fs::path replaced = pending / "images-replaced";
    // The current images move inside the pending folder, so the final remove_all deletes them.
    if (fs::exists(dataDir / "images", ec)) {
      fs::remove_all(replaced);
      fs::rename(dataDir / "images", replaced);
    }
    fs::rename(pending / "images", dataDir / "images");
  }
  syncPath(dataDir);
  // The marker goes first, so if cleanup stops halfway the next start discards the leftovers
  // instead of applying them again.
  fs::remove(pending / kReadyMarker);
  fs::remove_all(pending, ec);
  return true;
}

}  // namespace zv::backup
