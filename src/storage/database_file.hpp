#pragma once
// The database file "zentrova.db" in the data directory: opening it without ever
// harming a file that is not ours, and dated backups beside it.
#include <memory>
#include <string>

namespace zv::sql {
class Database;
}

namespace zv::storage {

inline constexpr const char* kDatabaseFileName = "zentrova.db";

// Opens (creating when missing) the database of `dataDir`. A file that is not an
// SQLite database, or that SQLite cannot read, is left untouched and a StoreError
// (kind open) with a message for the user is thrown.
std::unique_ptr<sql::Database> openDatabaseFile(const std::string& dataDir);

// Copies the open database to "zentrova-backup-<yyyymmdd-hhmmss>-<reason>.db" beside
// it (a consistent snapshot, WAL content included) and keeps the newest `keep`
// backups. Yields the backup's path; throws StoreError when the copy fails.
std::string backupDatabase(sql::Database& db, const std::string& reason, int keep = 3);

}  // namespace zv::storage
