// The object store's keys, tables and rows: one record read or written, the row cache.
// Elsewhere: declarations, creation and upgrades (object_store_schema.cpp), transactions and
// the change feed (object_store_changes.cpp), queries as SQL (store_query.cpp), keys and
// records in columns (record_codec.cpp).
#include "storage/object_store.hpp"

#include <algorithm>
#include <cmath>

#include "storage/record_codec.hpp"
#include "storage/sqlite.hpp"
#include "storage/store_errors.hpp"
#include "storage/store_query.hpp"
#include "util/json_size.hpp"

namespace zv::storage {

// ---- Keys ----

Json absent() { return Json(Json::value_t::discarded); }
bool isAbsent(const Json& v) { return v.is_discarded(); }
// Empty binaries with dedicated subtypes serve as range bounds below and above every real key, as
// in a query between [chatId, minKey] and [chatId, maxKey].
Json minKey() { return Json::binary({}, kMinKeySubtype); }
Json maxKey() { return Json::binary({}, kMaxKeySubtype); }

// Strings, integers and non-NaN floats are keys, infinities included. null, booleans, objects,
// arrays and binaries are not.
bool isValidKey(const Json& v) {
  if (v.is_string() || v.is_number_integer() || v.is_number_unsigned()) return true;
  return v.is_number_float() && !std::isnan(v.get<double>());
}

// A missing field sorts as null. The sort is stable, so records with equal values keep their input
// order in either direction.
void sortByField(std::vector<Json>& records, const std::string& field, bool descending) {
  auto value = [&](const Json& r) -> Json {
    auto it = r.find(field);
    return it == r.end() ? Json(nullptr) : *it;
  };
  std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) {
    return descending ? value(b) < value(a) : value(a) < value(b);
  });
}

// ---- Table ----

std::optional<Json> Table::get(const Json& key) {
  // A store that failed to open throws its saved error before any read.
  store_->check();
  return guardStore([&]() -> std::optional<Json> {
    // Reads with the record, through the row cache, so repeated gets of a recent row skip SQLite.
    auto row = store_->findRow(*spec_, key, true);
    if (!row) return std::nullopt;
    return *row->record;
  });
}

Json Table::put(Json record) {
  // Overwrites a record with the same key. add uses the same path with addOnly set, and throws a
  // constraint error when the key exists.
  return guardStore([&] { return store_->transaction([&] { return store_->writeRow(*spec_, std::move(record), false); }); });
}

Json Table::add(Json record) {
  return guardStore([&] { return store_->transaction([&] { return store_->writeRow(*spec_, std::move(record), true); }); });
}

// Reports 1 when the key was found and 0 when it was not, never a larger count.
int Table::update(const Json& key, const Json& changes) { return updateAndGet(key, changes) ? 1 : 0; }

std::optional<Json> Table::updateAndGet(const Json& key, Json changes) {
  auto r = updateReturning(key, std::move(changes));
  if (!r) return std::nullopt;
  return *r->second;
}

std::optional<std::pair<Json, SharedRecord>> Table::updateReturning(const Json& key, Json changes,
                                                                    const AfterUpdate& then) {
  // Rejected before any transaction starts, so a bad call writes nothing.
  if (!changes.is_object()) throw StoreError("update() takes an object of changes", StoreError::Kind::data);
  return guardStore([&] {
    return store_->transaction([&]() -> std::optional<std::pair<Json, SharedRecord>> {
      auto row = store_->findRow(*spec_, key, true);
      if (!row) return std::nullopt;
      // The new record is built field by field rather than copied and then changed: a
      // streamed answer would otherwise copy its old text only to overwrite it.
      changes.erase(spec_->keyField);  // the key of a stored record never changes
      Json record = Json::object();
      // Existing fields keep their order. A field whose change is absent() is dropped, which is
      // how update removes fields.
      for (const auto& [field, value] : row->record->items()) {
        auto change = changes.find(field);
        if (change == changes.end()) {
          record[field] = value;
        } else if (!isAbsent(*change)) {
          record[field] = std::move(*change);
        }
      }
      // Fields new to the record are appended after the existing ones, skipping absent() values.
      for (auto& [field, value] : changes.items()) {
        if (!isAbsent(value) && !row->record->contains(field)) record[field] = std::move(value);
      }
      auto written = std::make_shared<const Json>(std::move(record));
      store_->rewriteRow(*spec_, *row, key, written);
      // The callback runs inside the transaction, with the indexed values from before and the new
      // record.
      if (then) then(row->before, *written);
      return std::make_pair(std::move(row->before), std::move(written));
    });
  });
}

void Table::remove(const Json& key) {
  guardStore([&] { store_->transaction([&] { store_->deleteRow(*spec_, key); }); });
}

void Table::removeMany(const std::vector<Json>& keys) {
  guardStore([&] {
    store_->transaction([&] {
      // Keys that are invalid or not found are skipped by deleteRow without error.
      for (const auto& key : keys) store_->deleteRow(*spec_, key);
    });
  });
}

void Table::clear() {
  guardStore([&] {
    store_->transaction([&] {
      // Empties the whole table and drops the entire row cache, every table's entries included.
      // Hooks get rowid -1, and a single cleared change is recorded.
      store_->db().exec("DELETE FROM " + quoteId(spec_->name));
      store_->clearRowCache();
      store_->runHooks(*spec_, -1);
      Change change;
      change.table = spec_;
      change.cleared = true;
      store_->record(std::move(change));
    });
  });
}

std::vector<Json> Table::putMany(std::vector<Json> records) {
  return guardStore([&] {
    return store_->transaction([&] {
      std::vector<Json> keys;
      keys.reserve(records.size());
      // All records go into one transaction, and the keys are returned in input order, including
      // keys assigned by auto-increment.
      for (auto& r : records) keys.push_back(store_->writeRow(*spec_, std::move(r), false));
      return keys;
    });
  });
}

std::vector<Json> Table::addMany(std::vector<Json> records) {
  return guardStore([&] {
    return store_->transaction([&] {
      std::vector<Json> keys;
      keys.reserve(records.size());
      for (auto& r : records) keys.push_back(store_->writeRow(*spec_, std::move(r), true));
      return keys;
    });
  });
}

std::vector<Json> Table::toArray(const Query& query) {
  std::vector<Json> out;
  each(query, [&](const Json& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

std::size_t Table::count(const Query& query) {
  store_->check();
  return guardStore([&] {
    QuerySql q = buildQuery(*spec_, query);
    // The query, with its order and any window, is wrapped in a subquery so the count respects
    // offset and limit.
    std::string text = "SELECT count(*) FROM (SELECT 1 FROM " + quoteId(spec_->name) + q.where + q.order + ")";
    sql::Statement st(store_->db(), text);
    bindAll(st, q.binds);
    st.step();
    return static_cast<std::size_t>(st.getInt(0));
  });
}

std::vector<Json> Table::keys(const Query& query) {
  store_->check();
  return guardStore([&] {
    QuerySql q = buildQuery(*spec_, query);
    sql::Statement st(store_->db(), "SELECT pk FROM " + quoteId(spec_->name) + q.where + q.order);
    bindAll(st, q.binds);
    std::vector<Json> out;
    while (st.step()) out.push_back(readKey(st, 0));
    return out;
  });
}

void Table::each(const Query& query, const std::function<bool(const Json&)>& visit) {
  store_->check();
  guardStore([&] {
    QuerySql q = buildQuery(*spec_, query);
    sql::Statement st(store_->db(), "SELECT data, bytes FROM " + quoteId(spec_->name) + q.where + q.order);
    bindAll(st, q.binds);
    while (st.step()) {
      // Iteration stops as soon as the visitor returns false.
      if (!visit(decodeRecord(st, 0, 1))) break;
    }
  });
}

std::optional<Json> Table::first(const Query& query) {
  Query q = query;
  q.limit = 1;
  std::optional<Json> out;
  each(q, [&](const Json& r) {
    out = r;
    return false;
  });
  return out;
}

std::optional<Json> Table::last(const Query& query) {
  Query q = query;
  // Reading backward and taking the first row gives the last row of the whole result. With an
  // offset or limit that would select a different window, so the window is read forward instead
  // and its end is taken.
  q.reverse = !q.reverse;
  if (q.offset != 0 || q.limit) {
    // With a window the last record is the window's last: read the window, take its end.
    auto all = toArray(query);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  return first(q);
}

std::size_t Table::removeWhere(const Query& query) {
  // Collects the matching keys first, then deletes them in one transaction. The count is the
  // number of keys matched.
  auto list = keys(query);
  removeMany(list);
  return list.size();
}

std::size_t Table::modify(const Query& query, const std::function<void(Json&)>& change) {
  return guardStore([&] {
    return store_->transaction([&] {
      auto records = toArray(query);
      for (auto& r : records) {
        Json key = r.value(spec_->keyField, Json());
        change(r);
        // The key is put back after the callback, so a change cannot move a record to another key.
        r[spec_->keyField] = key;
        store_->writeRow(*spec_, std::move(r), false);
      }
      return records.size();
    });
  });
}

std::vector<Json> Table::filter(const std::function<bool(const Json&)>& predicate) {
  std::vector<Json> out;
  // Scans the whole table in primary-key order and applies the predicate in memory.
  each(Query::primary(), [&](const Json& r) {
    if (predicate(r)) out.push_back(r);
    return true;
  });
  return out;
}

// ---- ObjectStore ----

ObjectStore::ObjectStore(Loop& loop, sql::Database& db, Schema schema, Options options)
    : loop_(loop), db_(db), schema_(std::move(schema)), options_(std::move(options)) {}

// Clears the shared alive flag, so anything still holding a copy of it can tell the store is gone.
ObjectStore::~ObjectStore() { *alive_ = false; }

void ObjectStore::check() const {
  if (openError_) throw StoreError(openError_->message, openError_->kind);
}

// A table is found by either its SQL name or its accessor name. An unknown name throws a data
// error.
const TableSpec& ObjectStore::spec(std::string_view name) const {
  for (const auto& t : schema_.tables) {
    if (t.name == name || t.accessor == name) return t;
  }
  throw StoreError("No such table: " + std::string(name), StoreError::Kind::data);
}

Table ObjectStore::table(std::string_view name) { return Table(*this, spec(name)); }

bool ObjectStore::hasTable(std::string_view name) const {
  for (const auto& t : schema_.tables) {
    if (t.name == name || t.accessor == name) return true;
  }
  return false;
}

sql::Statement& ObjectStore::cached(const std::string& text) {
  auto it = statements_.find(text);
  // Prepared statements are kept per SQL text for the store's lifetime, so each distinct text is
  // compiled once.
  if (it == statements_.end()) it = statements_.emplace(text, std::make_unique<sql::Statement>(db_, text)).first;
  return *it->second;
}

void ObjectStore::execCached(const std::string& text) {
  auto& st = cached(text);
  st.runAndReset();
}

std::string ObjectStore::cacheKey(const TableSpec& spec, const Json& key) const {
  // The s prefix keeps string and number keys apart. The string "5" becomes s5, while the number 5
  // dumps as 5.
  return spec.name + '\x1f' + (key.is_string() ? "s" + key.get<std::string>() : key.dump());
}

void ObjectStore::remember(const TableSpec& spec, const Json& key, std::int64_t rowid, SharedRecord record,
                           bool hasBytes, std::vector<std::string> derived) {
  RowRef row;
  row.rowid = rowid;
  row.hasBytes = hasBytes;
  row.derived = std::move(derived);
  row.before = Json::object();
  for (const auto& f : spec.indexedFields()) {
    // Snapshots the indexed values so a later rewrite can compare against them without reading the
    // row.
    Json v = indexValue(*record, f);
    if (!v.is_null()) row.before[f] = std::move(v);
  }
  row.size = approxBytes(*record);
  row.record = std::move(record);
  cacheRow(cacheKey(spec, key), std::move(row));
}

void ObjectStore::cacheRow(std::string key, RowRef row) {
  uncacheRow(key);
  // A record over a quarter of the cache budget is not cached, and its old entry stays removed.
  if (row.size > kRowCacheBytes / 4) return;  // a huge record would push out everything else
  // When full, the cache is emptied outright rather than evicting single entries.
  if (rowCacheBytes_ + row.size > kRowCacheBytes || rowCache_.size() >= kRowCacheRows) clearRowCache();
  rowCacheBytes_ += row.size;
  rowCache_.emplace(std::move(key), std::move(row));
}

void ObjectStore::uncacheRow(const std::string& key) {
  auto it = rowCache_.find(key);
  if (it == rowCache_.end()) return;
  rowCacheBytes_ -= it->second.size;
  rowCache_.erase(it);
}

void ObjectStore::clearRowCache() {
  rowCache_.clear();
  rowCacheBytes_ = 0;
}

std::optional<ObjectStore::RowRef> ObjectStore::findRow(const TableSpec& spec, const Json& key, bool withRecord) {
  // An invalid key cannot be stored, so it is reported as not found without a query.
  if (!isValidKey(key)) return std::nullopt;
  if (auto hit = rowCache_.find(cacheKey(spec, key)); hit != rowCache_.end()) {
    // A hit read without its record still carries the rowid and indexed values, which deletes and
    // rewrites need.
    if (withRecord) return hit->second;
    RowRef row;
    row.rowid = hit->second.rowid;
    row.before = hit->second.before;
    return row;
  }
  // Column layout: 0 rowid, 1 data, 2 bytes, then one column per indexed field, then one per
  // derived column.
  const auto& fields = spec.indexedFields();
  std::string text = "SELECT rowid, data, bytes";
  for (const auto& f : fields) text += ", " + fieldColumn(f);
  for (const auto& d : spec.derived) text += ", " + quoteId(d.column);
  text += " FROM " + quoteId(spec.name) + " WHERE pk = ?";
  auto& st = cached(text);
  bindKey(st, 1, key);
  std::optional<RowRef> out;
  // The cached statement is reset on any error too, so its next use starts clean.
  try {
    if (st.step()) {
      RowRef row;
      row.rowid = st.getInt(0);
      row.before = Json::object();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        Json v = readKey(st, static_cast<int>(i) + 3);
        if (!v.is_null()) row.before[fields[i]] = std::move(v);
      }
      row.hasBytes = st.getInt(2) != 0;
      for (std::size_t i = 0; i < spec.derived.size(); ++i) {
        row.derived.push_back(st.getText(static_cast<int>(fields.size() + 3 + i)));
      }
      if (withRecord) {
        row.record = std::make_shared<const Json>(decodeRecord(st, 1, 2));
        row.size = approxBytes(*row.record);
        // Only rows read in full enter the cache.
        cacheRow(cacheKey(spec, key), row);
      }
      out = std::move(row);
    }
  } catch (...) {
    st.reset();
    throw;
  }
  st.reset();
  return out;
}

Json ObjectStore::writeRow(const TableSpec& spec, Json record, bool addOnly) {
  if (!record.is_object()) throw StoreError("A record must be an object", StoreError::Kind::data);
  Json key;
  auto keyIt = record.find(spec.keyField);
  bool hasKey = keyIt != record.end() && !isAbsent(*keyIt);
  if (spec.autoIncrement) {
    // A key given for an auto-increment table must be an integer. Floats and strings are rejected.
    if (hasKey && !(keyIt->is_number_integer() || keyIt->is_number_unsigned())) {
      throw StoreError("The key of table " + spec.name + " must be an integer", StoreError::Kind::data);
    }
    if (hasKey) {
      key = *keyIt;
    } else {
      // The next key the table would assign: above every key used so far, never reused.
      sql::Statement& st = cached("SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = ?), 0), "
                                  "coalesce((SELECT max(pk) FROM " + quoteId(spec.name) + "), 0)) + 1");
      st.bind(1, spec.name);
      st.step();
      // The key is one above the larger of the table's sequence and its largest key. With seq 7
      // and max pk 4, the new key is 8.
      key = Json(st.getInt(0));
      st.reset();
      record[spec.keyField] = key;
    }
  } else {
    if (!hasKey || !isValidKey(*keyIt)) {
      throw StoreError("Evaluating the object store's key path did not yield a value.", StoreError::Kind::data);
    }
    key = *keyIt;
  }
  std::optional<RowRef> existing;
  // A key the store just assigned cannot exist yet, so the lookup is skipped.
  if (hasKey) existing = findRow(spec, key, false);
  if (existing && addOnly) {
    throw StoreError("Key already exists in the object store.", StoreError::Kind::constraint);
  }
  if (existing) {
    // An existing row is updated in place and keeps its rowid.
    rewriteRow(spec, *existing, key, std::make_shared<const Json>(std::move(record)));
    return key;
  }
  const auto& fields = spec.indexedFields();
  bool hasBytes = false;
  std::string data = encodeRecord(record, hasBytes);
  std::string text = "INSERT INTO " + quoteId(spec.name) + " (pk, data, bytes";
  std::string values = "?, ?, ?";
  for (const auto& f : fields) {
    text += ", " + fieldColumn(f);
    values += ", ?";
  }
  for (const auto& d : spec.derived) {
    text += ", " + quoteId(d.column);
    values += ", ?";
  }
  auto& st = cached(text + ") VALUES (" + values + ")");
  int i = 1;
  bindKey(st, i++, key);
  // The record's text can be megabytes: SQLite reads it in place, runAndReset unbinds it.
  st.bindUnowned(i++, data);
  st.bind(i++, hasBytes ? 1 : 0);
  // Each indexed field is bound in declaration order, matching the column list built above.
  for (const auto& f : fields) bindKey(st, i++, indexValue(record, f));
  std::vector<std::string> derived;
  for (const auto& d : spec.derived) {
    derived.push_back(d.compute(record));
    st.bind(i++, derived.back());
  }
  st.runAndReset();
  std::int64_t rowid = db_.lastInsertId();
  // Hooks run after the insert and before the row is cached or the change is recorded.
  runHooks(spec, rowid);
  auto written = std::make_shared<const Json>(std::move(record));
  // The written record is cached, so a get right after a put needs no query.
  remember(spec, key, rowid, written, hasBytes, std::move(derived));
  Change change;
  change.table = &spec;
  change.key = key;
  change.after = std::move(written);
  this->record(std::move(change));
  return key;
}

void ObjectStore::rewriteRow(const TableSpec& spec, const RowRef& row, const Json& key, SharedRecord written) {
  const Json& record = *written;
  const auto& fields = spec.indexedFields();
  bool hasBytes = false;
  std::string data = encodeRecord(record, hasBytes);
  // Only columns whose value changed are written: an unchanged indexed column would
  // still cost its index entries a rewrite.
  std::string text = "UPDATE " + quoteId(spec.name) + " SET data = ?";
  // The bytes column is written only when the record's bytes flag changes.
  if (hasBytes != row.hasBytes) text += ", bytes = ?";
  std::vector<std::pair<std::size_t, Json>> changedFields;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    Json v = indexValue(record, fields[f]);
    auto old = row.before.find(fields[f]);
    // A field counts as unchanged only when both values are null, or both are equal and of the
    // same float-ness. Integer 1 against float 1.0 is rewritten, so the column's stored type
    // follows the record.
    bool same = old == row.before.end() ? v.is_null()
                                        : (!v.is_null() && v.is_number_float() == old->is_number_float() && v == *old);
    if (!same) {
      text += ", " + fieldColumn(fields[f]) + " = ?";
      changedFields.emplace_back(f, std::move(v));
    }
  }
  std::vector<std::string> derived;
  std::vector<std::size_t> changedDerived;
  for (std::size_t d = 0; d < spec.derived.size(); ++d) {
    derived.push_back(spec.derived[d].compute(record));
    // Derived values are compared as text. Any value without a stored counterpart is written.
    if (d >= row.derived.size() || row.derived[d] != derived.back()) {
      text += ", " + quoteId(spec.derived[d].column) + " = ?";
      changedDerived.push_back(d);
    }
  }
  auto& st = cached(text + " WHERE rowid = ?");
  int i = 1;
  st.bindUnowned(i++, data);
  if (hasBytes != row.hasBytes) st.bind(i++, hasBytes ? 1 : 0);
  for (const auto& [f, v] : changedFields) bindKey(st, i++, v);
  for (auto d : changedDerived) st.bind(i++, derived[d]);
  // The rowid is bound last, matching the WHERE clause placed at the end of the text.
  st.bind(i++, row.rowid);
  st.runAndReset();
  runHooks(spec, row.rowid);
  remember(spec, key, row.rowid, written, hasBytes, std::move(derived));
  Change change;
  change.table = &spec;
  change.key = key;
  change.after = std::move(written);
  change.before = row.before;
  this->record(std::move(change));
}

bool ObjectStore::deleteRow(const TableSpec& spec, const Json& key) {
  auto row = findRow(spec, key, false);
  if (!row) return false;
  // Deletes by the rowid found above, which also confirms the row existed before any change is
  // recorded.
  auto& st = cached("DELETE FROM " + quoteId(spec.name) + " WHERE rowid = ?");
  st.bind(1, row->rowid);
  st.runAndReset();
  runHooks(spec, row->rowid);
  // Drops the cache entry, so a later get reads from SQLite and finds nothing.
  uncacheRow(cacheKey(spec, key));
  Change change;
  change.table = &spec;
  change.key = key;
  change.before = std::move(row->before);
  record(std::move(change));
  return true;
}

void ObjectStore::runHooks(const TableSpec& spec, std::int64_t rowid) {
  auto it = rowHooks_.find(spec.name);
  if (it == rowHooks_.end()) return;
  for (auto& hook : it->second) hook(db_, rowid);
}

void ObjectStore::addRowHook(const std::string& table, RowHook hook) {
  // Hooks are filed under the table's SQL name, so they can be registered with either the SQL name
  // or the accessor name.
  rowHooks_[spec(table).name].push_back(std::move(hook));
}

}  // namespace zv::storage
