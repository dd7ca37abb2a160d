/*
 * Maps a SQLite failure to a StoreError whose kind and user-facing words follow the primary result
 * code, keeping SQLite's own message in parentheses.
 */
#include "storage/store_errors.hpp"

#include <sqlite3.h>

namespace zv::storage {

StoreError storeErrorOf(const sql::SqliteError& e) {
  // Extended result codes keep the primary code in the low byte. Example: SQLITE_CONSTRAINT_UNIQUE
  // (2067) & 0xff = 19, which is SQLITE_CONSTRAINT.
  switch (e.code & 0xff) {
    case SQLITE_CONSTRAINT:
      return StoreError("Key already exists in the object store.", StoreError::Kind::constraint);
    case SQLITE_FULL:
      return StoreError(std::string("The disk is full; the change was not saved (") + e.what() + ")");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return StoreError(std::string("The data directory cannot be written; the change was not saved (") +
                        e.what() + ")");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreError(std::string("The database file is damaged (") + e.what() + ")", StoreError::Kind::open);
    case SQLITE_IOERR:
      return StoreError(std::string("The database file could not be read or written (") + e.what() + ")");
    default:
      return StoreError(e.what());
  }
}

}  // namespace zv::storage
