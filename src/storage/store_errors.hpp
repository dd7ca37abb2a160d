#pragma once
// SQLite's failures as the object store's errors: the code decides the kind and the words
// the user reads (disk full, read-only data directory, damaged file, a key that exists).
#include "storage/result.hpp"
#include "storage/sqlite.hpp"

namespace zv::storage {

StoreError storeErrorOf(const sql::SqliteError& e);

// Runs `fn`; a SQLite failure leaves it as a StoreError.
template <class F>
auto guardStore(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const sql::SqliteError& e) {
    throw storeErrorOf(e);
  }
}

}  // namespace zv::storage
