/*
 * Wraps the SQLite C API. Database opens and configures one connection, Statement prepares, binds
 * and steps one statement, and Transaction brackets work between BEGIN IMMEDIATE and COMMIT or
 * ROLLBACK. Each failed call throws SqliteError with the connection's extended code and message.
 * Statements and transactions hold a reference to their Database, so it must outlive them.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

namespace zv::sql {

namespace {
// Prefers the connection's own code and message, and falls back to the generic text for `rc` when
// there is no handle; being noreturn lets step() end here without a return.
[[noreturn]] void fail(sqlite3* db, int rc) {
  throw SqliteError(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}
}  // namespace

// Extended codes keep the primary code in their low byte, so SQLITE_CONSTRAINT_UNIQUE (2067) masks
// to 19, SQLITE_CONSTRAINT.
bool SqliteError::isConstraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

Database::Database(const std::string& path, bool create, bool readOnly) : path_(path) {
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // A read-only open never creates the file, even when `create` is true.
  if (create && !readOnly) flags |= SQLITE_OPEN_CREATE;
  // No per-connection mutex, so this connection must never be used from two threads at once.
  flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // SQLite may hand back a handle even when the open fails, so it is closed here; the destructor
  // does not run when the constructor throws.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc, message + ": " + path);
  }
  // Extended codes give SqliteError values such as 2067 rather than 19.
  sqlite3_extended_result_codes(db_, 1);
  // Waits up to 5000 ms on a lock before giving up with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  if (!readOnly) {
    // WAL with synchronous=NORMAL keeps every committed transaction across a process
    // kill; only a power loss can drop the last few.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
  }
  // Foreign keys are enforced per connection and are off by default in SQLite.
  exec("PRAGMA foreign_keys=ON");
}

// The _v2 close defers freeing the connection until its outstanding statements are finalized.
Database::~Database() { sqlite3_close_v2(db_); }

void Database::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view may lack.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    // The error text is allocated by SQLite and must be released with sqlite3_free.
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), message);
  }
}

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

int Database::userVersion() {
  Statement st(*this, "PRAGMA user_version");
  st.step();
  return static_cast<int>(st.getInt(0));
}

void Database::setUserVersion(int version) { exec("PRAGMA user_version=" + std::to_string(version)); }

bool Database::hasTable(const std::string& name) {
  Statement st(*this, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.step();
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
  // The explicit length means `sql` needs no terminating NUL.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db.handle(), rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(db_.handle(), rc);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(db_.handle(), rc);
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may be freed right after
  // the call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_.handle(), rc);
  return *this;
}
Statement& Statement::bindUnowned(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_.handle(), rc);
  return *this;
}
Statement& Statement::bindBlob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_.handle(), rc);
  return *this;
}
Statement& Statement::bindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(db_.handle(), rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Resets before throwing so the statement can be stepped again afterwards.
  sqlite3_reset(stmt_);
  fail(db_.handle(), rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::runAndReset() {
  try {
    run();
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing sets every parameter back to NULL, so each reuse must bind all of them again.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::getInt(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::getDouble(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::getText(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Uses the byte count, so embedded NULs survive; a NULL column reads as an empty string, and
  // only isNull tells the two apart.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}
std::string Statement::getBlob(int column) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}
int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
int Statement::columnType(int column) const { return sqlite3_column_type(stmt_, column); }

// IMMEDIATE takes the write lock at BEGIN, waiting out the busy time-out.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      // A failure is swallowed because throwing from a destructor during unwinding would
      // terminate.
      db_.exec("ROLLBACK");
    } catch (...) {
      // A failed rollback leaves SQLite to roll back on close; nothing more to do here.
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // `done_` is set only after COMMIT succeeds, so a failed COMMIT is still rolled back by the
  // destructor.
  done_ = true;
}

}  // namespace zv::sql
