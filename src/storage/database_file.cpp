/*
 * Opens the data directory's database file only after checking that the directory can be written
 * and that any existing file is a regular file starting with the SQLite header. A foreign or
 * damaged file is therefore reported instead of overwritten, and every refusal becomes a
 * StoreError of kind open whose message comes from untouched. File modes are made private before
 * SQLite touches the file, because its -wal and -shm files take the main file's mode.
 * backupDatabase snapshots the open database with VACUUM INTO into a timestamped file beside it,
 * then prunes older backups down to the given count.
 */
#include "storage/database_file.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "storage/result.hpp"
#include "storage/sqlite.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

namespace zv::storage {

namespace fs = std::filesystem;

namespace {
const log::Logger logger("Database");

// Builds the user-facing refusal text from the path and a reason phrase, e.g. untouched("/d/x.db",
// "is not a regular file") reads "The database file /d/x.db is not a regular file. It was left
// untouched; ...".
std::string untouched(const std::string& path, const std::string& why) {
  return "The database file " + path + " " + why +
         ". It was left untouched; move it elsewhere to start with a new database, or restore a backup.";
}
}  // namespace

std::unique_ptr<sql::Database> openDatabaseFile(const std::string& dataDir) {
  fs::path path = fs::path(dataDir) / kDatabaseFileName;
  std::error_code ec;
  try {
    files::makePrivateDir(dataDir);
  } catch (const fs::filesystem_error&) {
    // Opening below reports what is wrong with the directory.
  }
  // A directory that cannot be written is not a damaged database: say which it is.
  if (auto problem = files::writeProblem(dataDir); !problem.empty()) {
    logger.error("The data directory", dataDir, "cannot be written:", problem);
    throw StoreError(files::unwritableDirMessage(dataDir, problem), StoreError::Kind::open);
  }
  // The error_code overload keeps a missing file or an unreadable status from throwing; a missing
  // file simply reports not-existing and is created further down.
  auto status = fs::status(path, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) {
      throw StoreError(untouched(path.string(), "is not a regular file"), StoreError::Kind::open);
    }
    // An existing empty file skips the header check, since SQLite treats a zero-length file as a
    // new database.
    if (fs::file_size(path, ec) > 0) {
      std::ifstream in(path, std::ios::binary);
      char header[16] = {};
      in.read(header, sizeof header);
      // A file shorter than 16 bytes fails the read and is rejected like a wrong header; the
      // comparison covers all 16 bytes, the trailing NUL included.
      if (!in || std::string(header, 16) != std::string("SQLite format 3\0", 16)) {
        logger.error("Refusing to open", path.string(), ": not an SQLite database");
        throw StoreError(untouched(path.string(), "is not a Zentrova database or is damaged"),
                         StoreError::Kind::open);
      }
    }
  }
  // Private before SQLite opens it: its journal files take the database file's mode.
  // A database of an older version may have been made readable by others.
  if (fs::exists(status)) {
    // The empty suffix stands for the database file itself; journal files left by an earlier
    // session are tightened too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (fs::exists(path.string() + suffix, ec)) files::makePrivateFile(path.string() + suffix);
    }
  } else {
    // A missing database starts as an empty private file, which SQLite then opens as a new
    // database.
    files::makePrivateFile(path.string());
  }
  try {
    return std::make_unique<sql::Database>(path.string());
  } catch (const sql::SqliteError& e) {
    logger.error("Cannot open", path.string(), ":", e.what());
    throw StoreError(untouched(path.string(), std::string("cannot be opened (") + e.what() + ")"),
                     StoreError::Kind::open);
  }
}

std::string backupDatabase(sql::Database& db, const std::string& reason, int keep) {
  fs::path source(db.path());
  fs::path dir = source.parent_path();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = "zentrova-backup-" + std::string(stamp) + "-" + reason;
  fs::path target = dir / (base + ".db");
  // When a backup with the same second and reason exists, "-2", "-3" and so on are appended until
  // the name is free.
  for (int n = 2; fs::exists(target); ++n) target = dir / (base + "-" + std::to_string(n) + ".db");
  try {
    files::makePrivateFile(target.string());  // VACUUM INTO fills an empty file and keeps its mode
    sql::Statement st(db, "VACUUM INTO ?");
    st.bind(1, target.string());
    st.run();
  } catch (const sql::SqliteError& e) {
    // A failed VACUUM INTO can leave the pre-created empty file behind; it is removed so it is
    // never counted as a backup.
    std::error_code ec;
    fs::remove(target, ec);
    throw StoreError("Could not back up the database before changing it (" + std::string(e.what()) +
                     "); nothing was changed.");
  }
  logger.info("Backed up the database to", target.string());
  std::vector<fs::path> backups;
  std::error_code ec;
  // Pruning considers every file in the directory whose name starts with the backup prefix and
  // ends in .db; a listing error yields an empty loop, so nothing is removed.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind("zentrova-backup-", 0) == 0 && entry.path().extension() == ".db") backups.push_back(entry.path());
  }
  // Oldest first by modification time, with names breaking ties, so the front of the list holds
  // the backups to drop.
  std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
    return fs::last_write_time(a) != fs::last_write_time(b) ? fs::last_write_time(a) < fs::last_write_time(b)
                                                            : a.filename() < b.filename();
  });
  // With keep = 3 and five backups present, the two oldest are removed and the newly written one,
  // being newest, stays.
  while (static_cast<int>(backups.size()) > keep) {
    fs::remove(backups.front(), ec);
    backups.erase(backups.begin());
  }
  return target.string();
}

}  // namespace zv::storage
