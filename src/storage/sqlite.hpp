#pragma once
// Thin RAII wrapper over SQLite: a connection, prepared statements with bound
// parameters, and a transaction that rolls back unless committed.
// Errors throw SqliteError carrying SQLite's result code and message.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zv::sql {

struct SqliteError : std::runtime_error {
  SqliteError(int resultCode, const std::string& message) : std::runtime_error(message), code(resultCode) {}
  int code;  // primary or extended SQLite result code
  bool isConstraint() const;
};

class Database {
 public:
  // Opens (creating when `create`) the file; sets WAL, foreign keys, a busy time-out.
  explicit Database(const std::string& path, bool create = true, bool readOnly = false);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(std::string_view sql);
  std::int64_t lastInsertId() const;
  int changes() const;
  int userVersion();
  void setUserVersion(int version);
  bool hasTable(const std::string& name);  // virtual tables count
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bindBlob(int index, std::string_view bytes);
  // Binds without a copy: `text` must stay alive and unchanged until the statement is reset
  // (runAndReset), which also clears the binding. For large values written once.
  Statement& bindUnowned(int index, std::string_view text);
  Statement& bindNull(int index);

  // Steps once; true while a row is available.
  bool step();
  // Steps to completion (for statements without rows).
  void run();
  // run(), then reset() whether it succeeded or threw: for statements kept and reused.
  void runAndReset();
  void reset();

  bool isNull(int column) const;
  std::int64_t getInt(int column) const;
  double getDouble(int column) const;
  std::string getText(int column) const;
  std::string getBlob(int column) const;
  int columnCount() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int columnType(int column) const;

 private:
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Begins in the constructor (IMMEDIATE, so writers queue instead of failing late);
// the destructor rolls back unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace zv::sql
