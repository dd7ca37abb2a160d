#include "storage/object_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "util/json_size.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/json_depth.hpp"

namespace zv::storage {

namespace {

const log::Logger logger("ObjectStore");

// Zentrova's mark in the SQLite header, so a foreign database is never mistaken for ours.
constexpr int kApplicationId = 0x5A56444B;  // "ZVDK"

constexpr std::uint8_t kMinKeySubtype = 0xF0;
constexpr std::uint8_t kMaxKeySubtype = 0xF1;

std::string quoteId(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string column(const std::string& field) { return quoteId("x_" + field); }

StoreError translate(const sql::SqliteError& e) {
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

template <class F>
auto guarded(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const sql::SqliteError& e) {
    throw translate(e);
  }
}

bool isKeyMarker(const Json& v, std::uint8_t subtype) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == subtype;
}

void bindKey(sql::Statement& st, int index, const Json& v) {
  if (v.is_number_integer()) {
    st.bind(index, v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    st.bind(index, static_cast<std::int64_t>(v.get<std::uint64_t>()));
  } else if (v.is_number_float()) {
    st.bind(index, v.get<double>());
  } else if (v.is_string()) {
    st.bind(index, v.get_ref<const std::string&>());
  } else {
    st.bindNull(index);
  }
}

Json readKey(const sql::Statement& st, int col) {
  switch (st.columnType(col)) {
    case SQLITE_INTEGER:
      return Json(st.getInt(col));
    case SQLITE_FLOAT:
      return Json(st.getDouble(col));
    case SQLITE_TEXT:
      return Json(st.getText(col));
    default:
      return Json(nullptr);
  }
}

// Byte values cannot live in JSON text: they are written as {"$bytes": base64}.
bool containsBinary(const Json& v) {
  if (v.is_binary()) return true;
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (containsBinary(item)) return true;
    }
  }
  return false;
}

Json encodeBinary(const Json& v) {
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return Json{{"$bytes", base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))}};
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = encodeBinary(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(encodeBinary(item));
    return out;
  }
  return v;
}

void decodeBinary(Json& v) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$bytes") && v["$bytes"].is_string()) {
      std::string raw = base64Decode(v["$bytes"].get_ref<const std::string&>());
      v = Json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()));
      return;
    }
    for (auto& item : v) decodeBinary(item);
  } else if (v.is_array()) {
    for (auto& item : v) decodeBinary(item);
  }
}

std::string encodeRecord(const Json& record, bool& hasBytes) {
  hasBytes = containsBinary(record);
  return dumpJson(hasBytes ? encodeBinary(record) : record);
}

Json decodeRecord(const sql::Statement& st, int dataCol, int bytesCol) {
  auto parsed = parseJson(st.getText(dataCol), kMaxStoredJsonDepth);
  if (!parsed) throw StoreError("A stored record is not valid JSON", StoreError::Kind::data);
  if (st.getInt(bytesCol) != 0) decodeBinary(*parsed);
  return std::move(*parsed);
}

Json indexValue(const Json& record, const std::string& field) {
  auto it = record.find(field);
  if (it == record.end() || !isValidKey(*it)) return Json(nullptr);
  return *it;
}

// WHERE clause and bindings for a query.
struct Sql {
  std::string where;
  std::string order;
  std::vector<Json> binds;
};

Sql buildQuery(const TableSpec& spec, const Query& q) {
  Sql out;
  std::vector<std::string> cols;
  if (q.index.empty() || q.index == spec.keyField) {
    cols.push_back("pk");
  } else {
    const IndexSpec* index = spec.findIndex(q.index);
    if (!index) throw StoreError("Table " + spec.name + " has no index " + q.index, StoreError::Kind::data);
    for (const auto& f : index->fields) cols.push_back(column(f));
  }
  std::vector<std::string> conds;
  for (const auto& c : cols) {
    if (c != "pk") conds.push_back(c + " IS NOT NULL");
  }
  bool compound = cols.size() == 2;
  auto valueParts = [&](const Json& v) -> std::vector<Json> {
    if (!compound) return {v};
    if (!v.is_array() || v.size() != 2) throw StoreError("A compound index takes [first, second] values", StoreError::Kind::data);
    return {v[0], v[1]};
  };
  auto bound = [&](const Json& v, bool lower, bool inclusive) {
    if (v.is_null()) return;
    auto parts = valueParts(v);
    const Json& last = parts.back();
    if (isKeyMarker(last, kMinKeySubtype) || isKeyMarker(last, kMaxKeySubtype)) {
      bool isMin = isKeyMarker(last, kMinKeySubtype);
      if (!compound) {
        // A single-field bound at the extremes selects everything on that side.
        if ((lower && !isMin) || (!lower && isMin)) conds.push_back("0");
        return;
      }
      // (a, min) .. (a, max): only the first field bounds the range.
      std::string op = lower ? (isMin ? ">=" : ">") : (isMin ? "<" : "<=");
      conds.push_back(cols[0] + " " + op + " ?");
      out.binds.push_back(parts[0]);
      return;
    }
    std::string op = lower ? (inclusive ? ">=" : ">") : (inclusive ? "<=" : "<");
    if (compound) {
      conds.push_back("(" + cols[0] + ", " + cols[1] + ") " + op + " (?, ?)");
      out.binds.push_back(parts[0]);
      out.binds.push_back(parts[1]);
    } else {
      conds.push_back(cols[0] + " " + op + " ?");
      out.binds.push_back(parts[0]);
    }
  };
  switch (q.kind) {
    case Query::Kind::all:
      break;
    case Query::Kind::equals: {
      auto parts = valueParts(q.values.at(0));
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (!isValidKey(parts[i])) {
          conds.push_back("0");
          break;
        }
        conds.push_back(cols[i] + " = ?");
        out.binds.push_back(parts[i]);
      }
      break;
    }
    case Query::Kind::anyOf: {
      if (q.values.empty()) {
        conds.push_back("0");
        break;
      }
      std::string list;
      for (const auto& v : q.values) {
        auto parts = valueParts(v);
        if (!list.empty()) list += ", ";
        if (compound) {
          list += "(?, ?)";
          out.binds.push_back(parts[0]);
          out.binds.push_back(parts[1]);
        } else {
          list += "?";
          out.binds.push_back(parts[0]);
        }
      }
      conds.push_back((compound ? "(" + cols[0] + ", " + cols[1] + ")" : cols[0]) + " IN (" + list + ")");
      break;
    }
    case Query::Kind::below:
      bound(q.upper, false, false);
      break;
    case Query::Kind::range:
      bound(q.lower, true, q.includeLower);
      bound(q.upper, false, q.includeUpper);
      break;
  }
  for (const auto& c : conds) out.where += (out.where.empty() ? " WHERE " : " AND ") + c;
  std::string dir = q.reverse ? " DESC" : "";
  for (const auto& c : cols) out.order += (out.order.empty() ? " ORDER BY " : ", ") + c + dir;
  if (cols.back() != "pk") out.order += ", pk" + dir;
  if (q.limit || q.offset) {
    out.order += " LIMIT " + std::to_string(q.limit ? static_cast<std::int64_t>(*q.limit) : -1);
    out.order += " OFFSET " + std::to_string(q.offset);
  }
  return out;
}

void bindAll(sql::Statement& st, const std::vector<Json>& binds) {
  int i = 1;
  for (const auto& v : binds) bindKey(st, i++, v);
}

std::vector<std::string> tableColumns(sql::Database& db, const std::string& table) {
  std::vector<std::string> cols;
  sql::Statement st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  while (st.step()) cols.push_back(st.getText(0));
  return cols;
}

void createIndex(sql::Database& db, const TableSpec& spec, const IndexSpec& index) {
  std::string name = spec.name + "__";
  std::string cols;
  for (const auto& f : index.fields) {
    name += f + "_";
    cols += column(f) + ", ";
  }
  db.exec("CREATE INDEX IF NOT EXISTS " + quoteId(name) + " ON " + quoteId(spec.name) + " (" + cols + "pk)");
}

// Adds the column of an indexed field to an existing table and fills it from the records.
void addFieldColumn(sql::Database& db, const TableSpec& spec, const std::string& field) {
  auto cols = tableColumns(db, spec.name);
  if (std::find(cols.begin(), cols.end(), "x_" + field) != cols.end()) return;
  db.exec("ALTER TABLE " + quoteId(spec.name) + " ADD COLUMN " + column(field));
  std::string path = "'$." + field + "'";
  db.exec("UPDATE " + quoteId(spec.name) + " SET " + column(field) + " = CASE WHEN json_type(data, " + path +
          ") IN ('integer', 'real', 'text') THEN json_extract(data, " + path + ") END");
}

void createTable(sql::Database& db, const TableSpec& spec, const std::set<std::string>& skipIndexes) {
  std::string ddl = "CREATE TABLE " + quoteId(spec.name) + " (";
  ddl += spec.autoIncrement ? "pk INTEGER PRIMARY KEY AUTOINCREMENT" : "pk NOT NULL UNIQUE";
  ddl += ", data TEXT NOT NULL, bytes INTEGER NOT NULL DEFAULT 0";
  std::set<std::string> fields;
  for (const auto& index : spec.indexes) {
    if (skipIndexes.count(index.name)) continue;
    for (const auto& f : index.fields) {
      if (fields.insert(f).second) ddl += ", " + column(f);
    }
  }
  for (const auto& d : spec.derived) ddl += ", " + quoteId(d.column) + " TEXT";
  db.exec(ddl + ")");
  for (const auto& index : spec.indexes) {
    if (!skipIndexes.count(index.name)) createIndex(db, spec, index);
  }
}

}  // namespace

// ---- Keys ----

Json absent() { return Json(Json::value_t::discarded); }
bool isAbsent(const Json& v) { return v.is_discarded(); }
Json minKey() { return Json::binary({}, kMinKeySubtype); }
Json maxKey() { return Json::binary({}, kMaxKeySubtype); }

bool isValidKey(const Json& v) {
  if (v.is_string() || v.is_number_integer() || v.is_number_unsigned()) return true;
  return v.is_number_float() && !std::isnan(v.get<double>());
}

// ---- Declarations ----

const IndexSpec* TableSpec::findIndex(std::string_view name) const {
  for (const auto& index : indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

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
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') {
      std::string inner = e.substr(1, e.size() - 2);
      auto plus = inner.find('+');
      index.fields = {inner.substr(0, plus), inner.substr(plus + 1)};
    } else {
      index.fields = {e};
    }
    for (const auto& f : index.fields) {
      auto& known = spec.indexedFields_;
      if (std::find(known.begin(), known.end(), f) == known.end()) known.push_back(f);
    }
    spec.indexes.push_back(std::move(index));
  }
  return spec;
}

// ---- Queries ----

Query& Query::equals(Json value) {
  kind = Kind::equals;
  values = {std::move(value)};
  return *this;
}
Query& Query::anyOf(std::vector<Json> list) {
  kind = Kind::anyOf;
  values = std::move(list);
  return *this;
}
Query& Query::below(Json value) {
  kind = Kind::below;
  upper = std::move(value);
  includeUpper = false;
  return *this;
}
Query& Query::between(Json low, Json high, bool includeLow, bool includeHigh) {
  kind = Kind::range;
  lower = std::move(low);
  upper = std::move(high);
  includeLower = includeLow;
  includeUpper = includeHigh;
  return *this;
}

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
  store_->check();
  return guarded([&]() -> std::optional<Json> {
    auto row = store_->findRow(*spec_, key, true);
    if (!row) return std::nullopt;
    return *row->record;
  });
}

Json Table::put(Json record) {
  return guarded([&] { return store_->transaction([&] { return store_->writeRow(*spec_, std::move(record), false); }); });
}

Json Table::add(Json record) {
  return guarded([&] { return store_->transaction([&] { return store_->writeRow(*spec_, std::move(record), true); }); });
}

int Table::update(const Json& key, const Json& changes) { return updateAndGet(key, changes) ? 1 : 0; }

std::optional<Json> Table::updateAndGet(const Json& key, Json changes) {
  auto r = updateReturning(key, std::move(changes));
  if (!r) return std::nullopt;
  return *r->second;
}

std::optional<std::pair<Json, SharedRecord>> Table::updateReturning(const Json& key, Json changes,
                                                                    const AfterUpdate& then) {
  if (!changes.is_object()) throw StoreError("update() takes an object of changes", StoreError::Kind::data);
  return guarded([&] {
    return store_->transaction([&]() -> std::optional<std::pair<Json, SharedRecord>> {
      auto row = store_->findRow(*spec_, key, true);
      if (!row) return std::nullopt;
      // The new record is built field by field rather than copied and then changed: a
      // streamed answer would otherwise copy its old text only to overwrite it.
      changes.erase(spec_->keyField);  // the key of a stored record never changes
      Json record = Json::object();
      for (const auto& [field, value] : row->record->items()) {
        auto change = changes.find(field);
        if (change == changes.end()) {
          record[field] = value;
        } else if (!isAbsent(*change)) {
          record[field] = std::move(*change);
        }
      }
      for (auto& [field, value] : changes.items()) {
        if (!isAbsent(value) && !row->record->contains(field)) record[field] = std::move(value);
      }
      auto written = std::make_shared<const Json>(std::move(record));
      store_->rewriteRow(*spec_, *row, key, written);
      if (then) then(row->before, *written);
      return std::make_pair(std::move(row->before), std::move(written));
    });
  });
}

void Table::remove(const Json& key) {
  guarded([&] { store_->transaction([&] { store_->deleteRow(*spec_, key); }); });
}

void Table::removeMany(const std::vector<Json>& keys) {
  guarded([&] {
    store_->transaction([&] {
      for (const auto& key : keys) store_->deleteRow(*spec_, key);
    });
  });
}

void Table::clear() {
  guarded([&] {
    store_->transaction([&] {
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
  return guarded([&] {
    return store_->transaction([&] {
      std::vector<Json> keys;
      keys.reserve(records.size());
      for (auto& r : records) keys.push_back(store_->writeRow(*spec_, std::move(r), false));
      return keys;
    });
  });
}

std::vector<Json> Table::addMany(std::vector<Json> records) {
  return guarded([&] {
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
  return guarded([&] {
    Sql q = buildQuery(*spec_, query);
    std::string text = "SELECT count(*) FROM (SELECT 1 FROM " + quoteId(spec_->name) + q.where + q.order + ")";
    sql::Statement st(store_->db(), text);
    bindAll(st, q.binds);
    st.step();
    return static_cast<std::size_t>(st.getInt(0));
  });
}

std::vector<Json> Table::keys(const Query& query) {
  store_->check();
  return guarded([&] {
    Sql q = buildQuery(*spec_, query);
    sql::Statement st(store_->db(), "SELECT pk FROM " + quoteId(spec_->name) + q.where + q.order);
    bindAll(st, q.binds);
    std::vector<Json> out;
    while (st.step()) out.push_back(readKey(st, 0));
    return out;
  });
}

void Table::each(const Query& query, const std::function<bool(const Json&)>& visit) {
  store_->check();
  guarded([&] {
    Sql q = buildQuery(*spec_, query);
    sql::Statement st(store_->db(), "SELECT data, bytes FROM " + quoteId(spec_->name) + q.where + q.order);
    bindAll(st, q.binds);
    while (st.step()) {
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
  auto list = keys(query);
  removeMany(list);
  return list.size();
}

std::size_t Table::modify(const Query& query, const std::function<void(Json&)>& change) {
  return guarded([&] {
    return store_->transaction([&] {
      auto records = toArray(query);
      for (auto& r : records) {
        Json key = r.value(spec_->keyField, Json());
        change(r);
        r[spec_->keyField] = key;
        store_->writeRow(*spec_, std::move(r), false);
      }
      return records.size();
    });
  });
}

std::vector<Json> Table::filter(const std::function<bool(const Json&)>& predicate) {
  std::vector<Json> out;
  each(Query::primary(), [&](const Json& r) {
    if (predicate(r)) out.push_back(r);
    return true;
  });
  return out;
}

// ---- ObjectStore ----

ObjectStore::ObjectStore(Loop& loop, sql::Database& db, Schema schema, Options options)
    : loop_(loop), db_(db), schema_(std::move(schema)), options_(std::move(options)) {}

ObjectStore::~ObjectStore() { *alive_ = false; }

void ObjectStore::check() const {
  if (openError_) throw StoreError(openError_->message, openError_->kind);
}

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
  if (it == statements_.end()) it = statements_.emplace(text, std::make_unique<sql::Statement>(db_, text)).first;
  return *it->second;
}

void ObjectStore::execCached(const std::string& text) {
  auto& st = cached(text);
  st.runAndReset();
}

std::string ObjectStore::cacheKey(const TableSpec& spec, const Json& key) const {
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
    Json v = indexValue(*record, f);
    if (!v.is_null()) row.before[f] = std::move(v);
  }
  row.size = approxBytes(*record);
  row.record = std::move(record);
  cacheRow(cacheKey(spec, key), std::move(row));
}

void ObjectStore::cacheRow(std::string key, RowRef row) {
  uncacheRow(key);
  if (row.size > kRowCacheBytes / 4) return;  // a huge record would push out everything else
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
  if (!isValidKey(key)) return std::nullopt;
  if (auto hit = rowCache_.find(cacheKey(spec, key)); hit != rowCache_.end()) {
    if (withRecord) return hit->second;
    RowRef row;
    row.rowid = hit->second.rowid;
    row.before = hit->second.before;
    return row;
  }
  const auto& fields = spec.indexedFields();
  std::string text = "SELECT rowid, data, bytes";
  for (const auto& f : fields) text += ", " + column(f);
  for (const auto& d : spec.derived) text += ", " + quoteId(d.column);
  text += " FROM " + quoteId(spec.name) + " WHERE pk = ?";
  auto& st = cached(text);
  bindKey(st, 1, key);
  std::optional<RowRef> out;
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
  if (hasKey) existing = findRow(spec, key, false);
  if (existing && addOnly) {
    throw StoreError("Key already exists in the object store.", StoreError::Kind::constraint);
  }
  if (existing) {
    rewriteRow(spec, *existing, key, std::make_shared<const Json>(std::move(record)));
    return key;
  }
  const auto& fields = spec.indexedFields();
  bool hasBytes = false;
  std::string data = encodeRecord(record, hasBytes);
  std::string text = "INSERT INTO " + quoteId(spec.name) + " (pk, data, bytes";
  std::string values = "?, ?, ?";
  for (const auto& f : fields) {
    text += ", " + column(f);
    values += ", ?";
  }
  for (const auto& d : spec.derived) {
    text += ", " + quoteId(d.column);
    values += ", ?";
  }
  auto& st = cached(text + ") VALUES (" + values + ")");
  int i = 1;
  bindKey(st, i++, key);
  st.bind(i++, data);
  st.bind(i++, hasBytes ? 1 : 0);
  for (const auto& f : fields) bindKey(st, i++, indexValue(record, f));
  std::vector<std::string> derived;
  for (const auto& d : spec.derived) {
    derived.push_back(d.compute(record));
    st.bind(i++, derived.back());
  }
  st.runAndReset();
  std::int64_t rowid = db_.lastInsertId();
  runHooks(spec, rowid);
  auto written = std::make_shared<const Json>(std::move(record));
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
  if (hasBytes != row.hasBytes) text += ", bytes = ?";
  std::vector<std::pair<std::size_t, Json>> changedFields;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    Json v = indexValue(record, fields[f]);
    auto old = row.before.find(fields[f]);
    bool same = old == row.before.end() ? v.is_null()
                                        : (!v.is_null() && v.is_number_float() == old->is_number_float() && v == *old);
    if (!same) {
      text += ", " + column(fields[f]) + " = ?";
      changedFields.emplace_back(f, std::move(v));
    }
  }
  std::vector<std::string> derived;
  std::vector<std::size_t> changedDerived;
  for (std::size_t d = 0; d < spec.derived.size(); ++d) {
    derived.push_back(spec.derived[d].compute(record));
    if (d >= row.derived.size() || row.derived[d] != derived.back()) {
      text += ", " + quoteId(spec.derived[d].column) + " = ?";
      changedDerived.push_back(d);
    }
  }
  auto& st = cached(text + " WHERE rowid = ?");
  int i = 1;
  st.bind(i++, data);
  if (hasBytes != row.hasBytes) st.bind(i++, hasBytes ? 1 : 0);
  for (const auto& [f, v] : changedFields) bindKey(st, i++, v);
  for (auto d : changedDerived) st.bind(i++, derived[d]);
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
  auto& st = cached("DELETE FROM " + quoteId(spec.name) + " WHERE rowid = ?");
  st.bind(1, row->rowid);
  st.runAndReset();
  runHooks(spec, row->rowid);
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
  rowHooks_[spec(table).name].push_back(std::move(hook));
}

void ObjectStore::record(Change change) {
  for (auto& [id, fns] : writeListeners_) fns.first(change);
  txChanges_.push_back(std::move(change));
}

void ObjectStore::rolledBack() {
  clearRowCache();
  for (auto& [id, fns] : writeListeners_) fns.second();
}

ObjectStore::ListenerId ObjectStore::onWrite(std::function<void(const Change&)> write, std::function<void()> rollback) {
  auto id = nextListener_++;
  writeListeners_[id] = {std::move(write), std::move(rollback)};
  return id;
}

ObjectStore::Txn::Txn(ObjectStore& store) : store_(store), changeMark_(store.txChanges_.size()) {
  store_.check();
  guarded([&] {
    if (store_.depth_ == 0) {
      store_.execCached("BEGIN IMMEDIATE");
    } else {
      store_.execCached("SAVEPOINT zv_sp" + std::to_string(store_.depth_));
    }
  });
  ++store_.depth_;
}

ObjectStore::Txn::~Txn() {
  if (done_) return;
  --store_.depth_;
  if (store_.txChanges_.size() > changeMark_) store_.rolledBack();
  try {
    if (store_.depth_ == 0) {
      store_.execCached("ROLLBACK");
      store_.txChanges_.clear();
    } else {
      std::string sp = "zv_sp" + std::to_string(store_.depth_);
      store_.execCached("ROLLBACK TO " + sp);
      store_.execCached("RELEASE " + sp);
      store_.txChanges_.resize(changeMark_);
    }
  } catch (...) {
    // SQLite has already rolled back (for example after a disk-full error).
    if (store_.depth_ == 0) store_.txChanges_.clear();
  }
}

void ObjectStore::Txn::commit() {
  if (store_.depth_ == 1) {
    guarded([&] { store_.execCached("COMMIT"); });
    done_ = true;
    --store_.depth_;
    store_.publish(0);
  } else {
    guarded([&] { store_.execCached("RELEASE zv_sp" + std::to_string(store_.depth_ - 1)); });
    done_ = true;
    --store_.depth_;
  }
}

void ObjectStore::publish(std::size_t) {
  if (txChanges_.empty()) return;
  ChangeList changes = std::move(txChanges_);
  txChanges_.clear();
  generation_ += changes.size();
  auto listeners = commitListeners_;
  for (auto& [id, fn] : listeners) {
    if (commitListeners_.count(id)) fn(changes);
  }
  if (!flushListeners_.empty() || !liveQueries_.empty()) {
    for (auto& c : changes) pendingFlush_.push_back(std::move(c));
    scheduleFlush();
  }
}

void ObjectStore::announce(std::string_view table, const Json& key, SharedRecord record) {
  if (flushListeners_.empty() && liveQueries_.empty()) return;
  Change change;
  change.table = &spec(table);
  change.key = key;
  change.after = std::move(record);
  pendingFlush_.push_back(std::move(change));
  scheduleFlush();
}

void ObjectStore::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    if (alive.expired()) return;
    flush();
  });
}

void ObjectStore::flush() {
  flushScheduled_ = false;
  ChangeList changes = std::move(pendingFlush_);
  pendingFlush_.clear();
  if (changes.empty()) return;
  // A listener may remove itself or others: walk by id, and call a copy of each.
  for (auto it = flushListeners_.begin(); it != flushListeners_.end();) {
    ListenerId id = it->first;
    auto fn = it->second;
    fn(changes);
    it = flushListeners_.upper_bound(id);
  }
  if (liveQueries_.empty()) return;
  std::set<std::string> touched;
  for (const auto& c : changes) touched.insert(c.table->name);
  std::vector<ListenerId> due;
  for (const auto& [id, live] : liveQueries_) {
    for (const auto& t : live.tables) {
      if (touched.count(spec(t).name)) {
        due.push_back(id);
        break;
      }
    }
  }
  for (auto id : due) {
    auto it = liveQueries_.find(id);
    if (it == liveQueries_.end()) continue;  // cancelled by an earlier emission
    auto run = it->second.run;
    auto emit = it->second.emit;
    emit(capture<Json>(run));
  }
}

ObjectStore::ListenerId ObjectStore::onCommit(ChangeListener fn) {
  auto id = nextListener_++;
  commitListeners_[id] = std::move(fn);
  return id;
}

ObjectStore::ListenerId ObjectStore::onFlush(ChangeListener fn) {
  auto id = nextListener_++;
  flushListeners_[id] = std::move(fn);
  return id;
}

void ObjectStore::removeListener(ListenerId id) {
  commitListeners_.erase(id);
  flushListeners_.erase(id);
  writeListeners_.erase(id);
  liveQueries_.erase(id);
}

ObjectStore::ListenerId ObjectStore::liveQuery(std::vector<std::string> tables, std::function<Json()> run,
                                               std::function<void(Result<Json>)> emit) {
  auto id = nextListener_++;
  liveQueries_[id] = Live{std::move(tables), std::move(run), std::move(emit)};
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, id] {
    if (alive.expired()) return;
    auto it = liveQueries_.find(id);
    if (it == liveQueries_.end()) return;
    auto run = it->second.run;
    auto emit = it->second.emit;
    emit(capture<Json>(run));
  });
  return id;
}

// ---- Opening and versions ----

void ObjectStore::createAtVersion(sql::Database& db, const Schema& schema, int version) {
  // Indexes that arrive after `version` are left out of the tables that exist by then.
  std::map<std::string, std::set<std::string>> later;
  for (const auto& step : schema.versions) {
    if (step.version > version) {
      for (const auto& [table, index] : step.addsIndexes) later[table].insert(index);
    }
  }
  for (const auto& step : schema.versions) {
    if (step.version > version) break;
    for (const auto& name : step.addsTables) {
      for (const auto& t : schema.tables) {
        if (t.name == name) createTable(db, t, later[name]);
      }
    }
  }
  db.setUserVersion(version);
}

bool ObjectStore::open() {
  openError_.reset();
  try {
    guarded([&] {
      int found = db_.userVersion();
      foundVersion_ = found;
      int latest = schema_.latest();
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
      if (app != 0 && app != kApplicationId) {
        throw StoreError("The file " + db_.path() + " belongs to another program; it was left untouched.",
                         StoreError::Kind::open);
      }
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
        transaction([&] {
          createAtVersion(db_, schema_, latest);
          db_.exec("PRAGMA application_id=" + std::to_string(kApplicationId));
        });
        logger.info("Created the object database at version", latest);
      } else if (found < latest) {
        if (options_.backup) options_.backup("upgrade-v" + std::to_string(found));
        transaction([&] {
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
              for (const auto& f : index->fields) addFieldColumn(db_, t, f);
              createIndex(db_, t, *index);
            }
            if (step.upgrade) step.upgrade(*this);
            db_.setUserVersion(step.version);
          }
          db_.exec("PRAGMA application_id=" + std::to_string(kApplicationId));
        });
        logger.info("Upgraded the object database from version", found, "to", latest);
      }
      ensureDerivedColumns();
    });
  } catch (const StoreError& e) {
    openError_ = Error{e.what(), StoreError::Kind::open};
  } catch (const std::exception& e) {
    openError_ = Error{e.what(), StoreError::Kind::open};
  }
  if (openError_) {
    statements_.clear();
    logger.error("The object database could not be opened:", openError_->message);
    return false;
  }
  return true;
}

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
        Json record = decodeRecord(read, 1, 2);
        int i = 1;
        for (const auto* d : missing) write.bind(i++, d->compute(record));
        write.bind(i, read.getInt(0));
        write.run();
        write.reset();
      }
    });
  }
}

}  // namespace zv::storage
