// The object store's tables: parsing their declarations, creating them at a version,
// upgrading an older database step by step, and filling derived columns added later.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "storage/object_store.hpp"
#include "storage/record_codec.hpp"
#include "storage/sqlite.hpp"
#include "storage/store_errors.hpp"
#include "storage/text.hpp"
#include "util/log.hpp"

namespace zv::storage {

namespace {

const log::Logger logger("ObjectStore");

// Zentrova's mark in the SQLite header, so a foreign database is never mistaken for ours.
constexpr int kApplicationId = 0x5A56444B;  // "ZVDK"

std::vector<std::string> tableColumns(sql::Database& db, const std::string& table) {
  std::vector<std::string> cols;
  sql::Statement st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  while (st.step()) cols.push_back(st.getText(0));
  return cols;
}

// The name is the table name, two underscores, then each field with a trailing underscore:
// zv_messages with [chatId+timestamp] gives zv_messages__chatId_timestamp_. Ending every index
// with pk makes rows with equal index values come out by ascending primary key, and IF NOT EXISTS
// lets a step that creates it again pass.
void createIndex(sql::Database& db, const TableSpec& spec, const IndexSpec& index) {
  std::string name = spec.name + "__";
  std::string cols;
  for (const auto& f : index.fields) {
    name += f + "_";
    cols += fieldColumn(f) + ", ";
  }
  db.exec("CREATE INDEX IF NOT EXISTS " + quoteId(name) + " ON " + quoteId(spec.name) + " (" + cols + "pk)");
}

// Adds the column of an indexed field to an existing table and fills it from the records.
void addFieldColumn(sql::Database& db, const TableSpec& spec, const std::string& field) {
  auto cols = tableColumns(db, spec.name);
  // An existing column returns early, so adding the same field for a second index neither alters
  // the table nor refills it.
  if (std::find(cols.begin(), cols.end(), "x_" + field) != cols.end()) return;
  db.exec("ALTER TABLE " + quoteId(spec.name) + " ADD COLUMN " + fieldColumn(field));
  std::string path = "'$." + field + "'";
  // Only numbers and text are copied; any other JSON type or a missing field leaves NULL, which
  // keeps that record out of the index.
  db.exec("UPDATE " + quoteId(spec.name) + " SET " + fieldColumn(field) + " = CASE WHEN json_type(data, " + path +
          ") IN ('integer', 'real', 'text') THEN json_extract(data, " + path + ") END");
}

// A field gets a column only through an index that is not skipped, and the set gives it one column
// even when several indexes share it; a field used only by skipped indexes gets its column later
// from addFieldColumn.
void createTable(sql::Database& db, const TableSpec& spec, const std::set<std::string>& skipIndexes) {
  std::string ddl = "CREATE TABLE " + quoteId(spec.name) + " (";
  // Without a declared type SQLite keeps a key in whatever type it was bound, number or text.
  ddl += spec.autoIncrement ? "pk INTEGER PRIMARY KEY AUTOINCREMENT" : "pk NOT NULL UNIQUE";
  ddl += ", data TEXT NOT NULL, bytes INTEGER NOT NULL DEFAULT 0";
  std::set<std::string> fields;
  for (const auto& index : spec.indexes) {
    if (skipIndexes.count(index.name)) continue;
    for (const auto& f : index.fields) {
      if (fields.insert(f).second) ddl += ", " + fieldColumn(f);
    }
  }
  // Derived columns are appended in declaration order as plain text.
  for (const auto& d : spec.derived) ddl += ", " + quoteId(d.column) + " TEXT";
  db.exec(ddl + ")");
  for (const auto& index : spec.indexes) {
    if (!skipIndexes.count(index.name)) createIndex(db, spec, index);
  }
}

}  // namespace

// ---- Declarations ----

const IndexSpec* TableSpec::findIndex(std::string_view indexName) const {
  for (const auto& index : indexes) {
    if (index.name == indexName) return &index;
  }
  return nullptr;
}

// The declaration is split at every comma and trimmed; the first entry is the key field, a leading
// "++" marking it autoincrement, e.g. "++id, createdAt, [chatId+timestamp]" gives key id and two
// indexes.
TableSpec parseTableSpec(std::string name, std::string accessor, std::string_view declaration) {
  TableSpec spec;
  spec.name = std::move(name);
  spec.accessor = std::move(accessor);
  std::vector<std::string> entries;
  std::string current;
  for (char c : declaration) {
    if (c == ',') {
      entries.push_back(trimText(current));
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(trimText(current));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string e = entries[i];
    if (i == 0) {
      if (e.rfind("++", 0) == 0) {
        spec.autoIncrement = true;
        e = e.substr(2);
      }
      spec.keyField = e;
      continue;
    }
    IndexSpec index{e, {}};
    // A bracketed entry is split at its first '+' into two fields, e.g. "[chatId+timestamp]" into
    // chatId and timestamp; the index keeps the bracketed text as its name.
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') {
      std::string inner = e.substr(1, e.size() - 2);
      auto plus = inner.find('+');
      index.fields = {inner.substr(0, plus), inner.substr(plus + 1)};
    } else {
      index.fields = {e};
    }
    // Each field enters indexedFields_ once, in order of first appearance: "a, [a+b]" gives a, b.
    for (const auto& f : index.fields) {
      auto& known = spec.indexedFields_;
      if (std::find(known.begin(), known.end(), f) == known.end()) known.push_back(f);
    }
    spec.indexes.push_back(std::move(index));
  }
  return spec;
}

// ---- Opening and versions ----

void ObjectStore::createAtVersion(sql::Database& db, const Schema& schema, int version) {
  // Indexes that arrive after `version` are left out of the tables that exist by then.
  std::map<std::string, std::set<std::string>> later;
  // First pass gathers, per table, the indexes later versions add; the second creates tables in
  // step order and stops at the first step past `version`.
  for (const auto& step : schema.versions) {
    if (step.version > version) {
      for (const auto& [table, index] : step.addsIndexes) later[table].insert(index);
    }
  }
  for (const auto& step : schema.versions) {
    if (step.version > version) break;
    for (const auto& name : step.addsTables) {
      for (const auto& t : schema.tables) {
        // The newest declaration minus later indexes reproduces the table as it stood at
        // `version`; later[name] yields an empty set when none were added.
        if (t.name == name) createTable(db, t, later[name]);
      }
    }
  }
  db.setUserVersion(version);
}

// Every failure inside, whatever its kind, becomes the stored open error and false, never an
// exception to the caller.
bool ObjectStore::open() {
  openError_.reset();
  try {
    guardStore([&] {
      int found = db_.userVersion();
      foundVersion_ = found;
      int latest = schema_.latest();
      // Refused before anything is written, so a newer file is left as found.
      if (found > latest) {
        throw StoreError("The database is at version " + std::to_string(found) +
                             ", newer than this program supports (" + std::to_string(latest) +
                             "); it was not opened. Please update Zentrova.",
                         StoreError::Kind::open);
      }
      std::int64_t app = 0;
      {
        sql::Statement appId(db_, "PRAGMA application_id");
        appId.step();
        app = appId.getInt(0);
      }
      // An application_id of 0 means the file was never marked; any other value but ours is
      // refused.
      if (app != 0 && app != kApplicationId) {
        throw StoreError("The file " + db_.path() + " belongs to another program; it was left untouched.",
                         StoreError::Kind::open);
      }
      // Only the key-value table and SQLite's own tables are tolerated in a file without a
      // version.
      if (found == 0) {
        // A new database may already hold the key-value table; anything else is foreign.
        std::string foreign;
        {
          sql::Statement tables(db_, "SELECT name FROM sqlite_schema WHERE type = 'table'");
          while (tables.step() && foreign.empty()) {
            std::string name = tables.getText(0);
            if (name != "kv" && name.rfind("sqlite_", 0) != 0) foreign = name;
          }
        }
        if (!foreign.empty()) {
          throw StoreError("The file " + db_.path() + " holds tables of another program (" + foreign +
                               "); it was left untouched.",
                           StoreError::Kind::open);
        }
        // Tables, user_version and the mark commit together, so a failure leaves the file unmarked
        // and free of tables.
        transaction([&] {
          createAtVersion(db_, schema_, latest);
          db_.exec("PRAGMA application_id=" + std::to_string(kApplicationId));
        });
        logger.info("Created the object database at version", latest);
      } else if (found < latest) {
        // The backup runs before the transaction begins, its reason naming the found version, e.g.
        // "upgrade-v3".
        if (options_.backup) options_.backup("upgrade-v" + std::to_string(found));
        transaction([&] {
          // Steps past the found version run in order; each creates its tables without indexes of
          // later steps, whose own addsIndexes then add the column, fill it and build the index.
          // Setting user_version per step changes nothing on failure, since all steps share one
          // transaction.
          for (const auto& step : schema_.versions) {
            if (step.version <= found) continue;
            std::map<std::string, std::set<std::string>> later;
            for (const auto& s : schema_.versions) {
              if (s.version > step.version) {
                for (const auto& [table, index] : s.addsIndexes) later[table].insert(index);
              }
            }
            for (const auto& name : step.addsTables) createTable(db_, spec(name), later[name]);
            for (const auto& [table, indexName] : step.addsIndexes) {
              const auto& t = spec(table);
              const auto* index = t.findIndex(indexName);
              // Columns are added and filled from the stored JSON before the index is built over
              // them.
              for (const auto& f : index->fields) addFieldColumn(db_, t, f);
              createIndex(db_, t, *index);
            }
            // The upgrade step sees this step's tables, columns and indexes already in place.
            if (step.upgrade) step.upgrade(*this);
            db_.setUserVersion(step.version);
          }
          db_.exec("PRAGMA application_id=" + std::to_string(kApplicationId));
        });
        logger.info("Upgraded the object database from version", found, "to", latest);
      }
      // Runs on every open, also of an up-to-date database, so a derived column declared after the
      // table was created is added then.
      ensureDerivedColumns();
    });
  } catch (const StoreError& e) {
    openError_ = Error{e.what(), StoreError::Kind::open};
  } catch (const std::exception& e) {
    openError_ = Error{e.what(), StoreError::Kind::open};
  }
  if (openError_) {
    // Dropping the cached statements leaves none prepared against a database that failed to open.
    statements_.clear();
    logger.error("The object database could not be opened:", openError_->message);
    return false;
  }
  return true;
}

// Only derived columns missing from the table are added, then computed from every stored record;
// each table gets its own transaction.
void ObjectStore::ensureDerivedColumns() {
  for (const auto& t : schema_.tables) {
    if (t.derived.empty()) continue;
    auto cols = tableColumns(db_, t.name);
    std::vector<const DerivedColumn*> missing;
    for (const auto& d : t.derived) {
      if (std::find(cols.begin(), cols.end(), d.column) == cols.end()) missing.push_back(&d);
    }
    if (missing.empty()) continue;
    transaction([&] {
      for (const auto* d : missing) db_.exec("ALTER TABLE " + quoteId(t.name) + " ADD COLUMN " + quoteId(d->column) + " TEXT");
      sql::Statement read(db_, "SELECT rowid, data, bytes FROM " + quoteId(t.name));
      std::string text = "UPDATE " + quoteId(t.name) + " SET ";
      for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + quoteId(missing[i]->column) + " = ?";
      sql::Statement write(db_, text + " WHERE rowid = ?");
      while (read.step()) {
        // The record is rebuilt from the data and bytes columns, at positions 1 and 2 of the read.
        Json record = decodeRecord(read, 1, 2);
        int i = 1;
        // New values bind from parameter 1 in SET order and the rowid takes the next, e.g. two
        // missing columns bind 1 and 2, rowid 3.
        for (const auto* d : missing) write.bind(i++, d->compute(record));
        write.bind(i, read.getInt(0));
        write.run();
        // Resetting lets the one prepared statement serve the next row.
        write.reset();
      }
    });
  }
}

}  // namespace zv::storage
