#pragma once
// The object store: named tables of JSON records over one SQLite database.
//
// Layout of a table: the primary key in column `pk` (for "++id" tables an INTEGER
// PRIMARY KEY AUTOINCREMENT, so assigned keys ascend from 1 and are never reused),
// one column `x_<field>` per indexed field holding the field's value when it is a valid
// key (a number or a string; anything else leaves the record out of that index), the
// whole record as JSON text in `data` (field order kept, absent fields stay absent),
// and `bytes` = 1 when the record holds byte values (stored as {"$bytes": base64}).
//
// Contract: app thread only; every call is synchronous and throws StoreError.
// Each call is atomic; `transaction()` groups calls. Ordering follows the key
// order of the object database: numbers before strings, equal index values by
// ascending primary key (a reverse walk meets the greater primary key first).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/result.hpp"
#include "util/json.hpp"

namespace zv {
class Loop;
}
namespace zv::sql {
class Database;
class Statement;
}  // namespace zv::sql

namespace zv::storage {

// ---- Keys and special values ----

// In `update` changes: the field is removed from the stored record.
Json absent();
bool isAbsent(const Json& value);
// Lowest and highest possible key, for the second element of a compound range.
Json minKey();
Json maxKey();
bool isValidKey(const Json& value);  // a number (not NaN) or a string

// ---- Table declarations ----

struct IndexSpec {
  std::string name;                 // "chatId" or "[chatId+timestamp]"
  std::vector<std::string> fields;  // one or two fields
};

// A column computed from the record at every write (for example lower-cased
// search text). Not part of the record; readable only through SQL.
struct DerivedColumn {
  std::string column;
  std::function<std::string(const Json& record)> compute;
};

struct TableSpec {
  std::string name;      // "zv_chats"
  std::string accessor;  // "chats"
  std::string keyField;  // "id", "url", "key", "chatId"
  bool autoIncrement = false;
  std::vector<IndexSpec> indexes;
  std::vector<DerivedColumn> derived;

  // Distinct indexed fields in declaration order (one column each). Every write asks,
  // so they are worked out once, when the declaration is parsed.
  const std::vector<std::string>& indexedFields() const { return indexedFields_; }
  const IndexSpec* findIndex(std::string_view name) const;

 private:
  friend TableSpec parseTableSpec(std::string, std::string, std::string_view);
  std::vector<std::string> indexedFields_;
};

// Parses a declaration such as "++id, createdAt, [chatId+timestamp]".
TableSpec parseTableSpec(std::string name, std::string accessor, std::string_view declaration);

// ---- Queries ----

struct Query {
  enum class Kind { all, equals, anyOf, below, range };
  std::string index;  // empty: the primary key
  Kind kind = Kind::all;
  std::vector<Json> values;        // equals (one), anyOf (many); compound values are [a, b]
  Json lower;                      // null: unbounded
  Json upper;                      // null: unbounded
  bool includeLower = true;
  bool includeUpper = false;
  bool reverse = false;
  std::optional<std::size_t> limit;
  std::size_t offset = 0;

  static Query primary() { return Query{}; }
  static Query on(std::string index) {
    Query q;
    q.index = std::move(index);
    return q;
  }
  Query& equals(Json value);
  Query& anyOf(std::vector<Json> values);
  Query& below(Json value);
  Query& between(Json low, Json high, bool includeLow = true, bool includeHigh = false);
  Query& reversed() {
    reverse = !reverse;
    return *this;
  }
  Query& take(std::size_t n) {
    limit = n;
    return *this;
  }
  Query& skip(std::size_t n) {
    offset = n;
    return *this;
  }
};

// Stable sort of records by one field (absent values count as null, sorted first).
void sortByField(std::vector<Json>& records, const std::string& field, bool descending = false);

// ---- Change notifications ----

// A stored record as written, shared by the row cache and the change feed rather than
// copied for each (an answer streaming in is rewritten hundreds of times a second).
using SharedRecord = std::shared_ptr<const Json>;

// Text added at the end of one field of a record (an answer's piece): `text` starts at byte
// `start` of the field's new value.
struct AppendedText {
  std::string field;
  std::size_t start = 0;
  std::string text;
};

struct Change {
  const TableSpec* table = nullptr;
  Json key;                    // null when `cleared`
  SharedRecord after;          // the stored record after the write; null when deleted
  Json before;                 // the old record's indexed fields (object), or null when new
  bool cleared = false;        // the whole table was emptied
  // Set only by an announced piece: what it added; nothing else in the record changed.
  std::vector<AppendedText> appended;
};
using ChangeList = std::vector<Change>;

class ObjectStore;

// Handle of one table. Cheap to copy; valid while the store lives.
class Table {
 public:
  Table(ObjectStore& store, const TableSpec& spec) : store_(&store), spec_(&spec) {}
  const TableSpec& spec() const { return *spec_; }

  std::optional<Json> get(const Json& key);
  // Inserts or replaces; yields the key (assigned on "++id" tables when absent).
  Json put(Json record);
  // Inserts; throws a constraint StoreError when the key exists.
  Json add(Json record);
  // Merges `changes` into the stored record; a change holding absent() removes the
  // field. Yields 1, or 0 without error when the key is not stored.
  int update(const Json& key, const Json& changes);
  // As update, yielding the stored record afterwards (nullopt when not stored).
  std::optional<Json> updateAndGet(const Json& key, Json changes);
  // As update, yielding the old record's indexed fields and the record afterwards.
  // `then`, when given, runs after the write in the same transaction (cheaper than an
  // enclosing one, which makes this write a savepoint of its own).
  using AfterUpdate = std::function<void(const Json& before, const Json& after)>;
  std::optional<std::pair<Json, SharedRecord>> updateReturning(const Json& key, Json changes,
                                                               const AfterUpdate& then = nullptr);
  void remove(const Json& key);
  void removeMany(const std::vector<Json>& keys);
  void clear();
  std::vector<Json> putMany(std::vector<Json> records);
  std::vector<Json> addMany(std::vector<Json> records);

  std::vector<Json> all() { return toArray(Query::primary()); }
  std::vector<Json> primaryKeys() { return keys(Query::primary()); }
  std::size_t count() { return count(Query::primary()); }

  std::vector<Json> toArray(const Query& query);
  std::size_t count(const Query& query);
  std::vector<Json> keys(const Query& query);
  // Visits in order; return false to stop.
  void each(const Query& query, const std::function<bool(const Json&)>& visit);
  std::optional<Json> first(const Query& query);
  std::optional<Json> last(const Query& query);
  std::size_t removeWhere(const Query& query);
  // Changes each selected record in place (the key field must stay); yields the count.
  std::size_t modify(const Query& query, const std::function<void(Json&)>& change);
  std::vector<Json> filter(const std::function<bool(const Json&)>& predicate);

 private:
  ObjectStore* store_;
  const TableSpec* spec_;
};

// One schema version: the tables it adds, the indexes it adds to older tables, and
// its upgrade step (run only when an existing database passes this version).
struct SchemaVersion {
  int version;
  std::vector<std::string> addsTables;
  std::vector<std::pair<std::string, std::string>> addsIndexes;  // (table, index name)
  std::function<void(ObjectStore&)> upgrade;
};

struct Schema {
  std::vector<TableSpec> tables;  // at the newest version
  std::vector<SchemaVersion> versions;
  int latest() const { return versions.empty() ? 0 : versions.back().version; }
};

class ObjectStore {
 public:
  using ListenerId = std::uint64_t;
  using ChangeListener = std::function<void(const ChangeList&)>;
  using RowHook = std::function<void(sql::Database&, std::int64_t rowid)>;  // -1: all rows

  struct Options {
    // Copies the database beside itself before an upgrade writes anything.
    std::function<void(const std::string& reason)> backup;
  };

  ObjectStore(Loop& loop, sql::Database& db, Schema schema, Options options = {});
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Creates a fresh database at the newest version or upgrades an older one, all in
  // one transaction. On failure the database stays as it was and every later call
  // throws the same error. A database newer than the schema is refused.
  bool open();
  const std::optional<Error>& openError() const { return openError_; }
  // The version found before open() changed anything (0 for a fresh database).
  int foundVersion() const { return foundVersion_; }

  Table table(std::string_view nameOrAccessor);
  bool hasTable(std::string_view nameOrAccessor) const;
  const Schema& schema() const { return schema_; }

  // Runs `fn` as one unit: everything commits together or nothing does. Nests.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn()) {
    Txn txn(*this);
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      txn.commit();
    } else {
      auto result = fn();
      txn.commit();
      return result;
    }
  }

  // Called synchronously after every commit with its changes.
  ListenerId onCommit(ChangeListener fn);
  // Called for every change as it is written, inside its transaction; `rollback`
  // runs when a transaction that wrote is rolled back (caches drop what they learnt).
  ListenerId onWrite(std::function<void(const Change&)> write, std::function<void()> rollback);
  // Called once per loop turn with every change committed since the last call.
  ListenerId onFlush(ChangeListener fn);
  void removeListener(ListenerId id);

  // A query re-run after every committed change of one of `tables` (once per loop
  // turn); the first result is delivered on the next turn.
  ListenerId liveQuery(std::vector<std::string> tables, std::function<Json()> run,
                       std::function<void(Result<Json>)> emit);
  void cancelLiveQuery(ListenerId id) { removeListener(id); }

  // Tells the once-per-turn listeners (live lists, live queries) that `record` is the
  // current form of the row `key` although it could not be stored: windows show it
  // while the store still holds the old one. The caller keeps trying to store it.
  // `appended` says what the record gained since its previous form, when that is all.
  void announce(std::string_view table, const Json& key, SharedRecord record,
                std::vector<AppendedText> appended = {});

  // Runs inside the writing transaction for every row written or deleted.
  void addRowHook(const std::string& table, RowHook hook);

  // Number of committed changes so far; moves on every write.
  std::uint64_t generation() const { return generation_; }

  sql::Database& db() { return db_; }
  Loop& loop() { return loop_; }
  // Expires when the store is destroyed (for objects that may outlive it).
  std::weak_ptr<bool> aliveToken() const { return alive_; }
  // Throws the open error, if any.
  void check() const;

  // For tests: builds the tables of `version` in an empty database (no upgrade steps).
  static void createAtVersion(sql::Database& db, const Schema& schema, int version);

 private:
  friend class Table;
  class Txn {
   public:
    explicit Txn(ObjectStore& store);
    ~Txn();
    void commit();

   private:
    ObjectStore& store_;
    std::size_t changeMark_;
    bool done_ = false;
  };

  struct Live {
    std::vector<std::string> tables;
    std::function<Json()> run;
    std::function<void(Result<Json>)> emit;
  };

  struct RowRef {
    std::int64_t rowid = 0;
    Json before;  // indexed fields of the stored record
    SharedRecord record;  // only filled when asked for
    std::size_t size = 0;  // about how much memory `record` holds
    bool hasBytes = false;
    std::vector<std::string> derived;  // derived column values, in declaration order
  };
  const TableSpec& spec(std::string_view nameOrAccessor) const;
  sql::Statement& cached(const std::string& sqlText);
  // Runs a statement without rows from the cache (transaction control runs per write).
  void execCached(const std::string& sqlText);
  std::optional<RowRef> findRow(const TableSpec& spec, const Json& key, bool withRecord);
  Json writeRow(const TableSpec& spec, Json record, bool addOnly);
  void rewriteRow(const TableSpec& spec, const RowRef& row, const Json& key, SharedRecord record);
  bool deleteRow(const TableSpec& spec, const Json& key);
  void runHooks(const TableSpec& spec, std::int64_t rowid);
  void ensureDerivedColumns();
  void record(Change change);
  void publish(std::size_t from);
  void scheduleFlush();
  void flush();
  void ensureExtras();

  Loop& loop_;
  sql::Database& db_;
  Schema schema_;
  Options options_;
  std::optional<Error> openError_;
  int foundVersion_ = 0;
  std::map<std::string, std::unique_ptr<sql::Statement>> statements_;
  // Recently written or read rows, so that a record rewritten again and again (an
  // answer streaming in) is not parsed back from JSON each time. Bounded by bytes: a
  // record too large for it is read back when needed instead of kept.
  static constexpr std::size_t kRowCacheBytes = 16u << 20;
  static constexpr std::size_t kRowCacheRows = 256;
  std::unordered_map<std::string, RowRef> rowCache_;
  std::size_t rowCacheBytes_ = 0;
  void cacheRow(std::string key, RowRef row);
  void uncacheRow(const std::string& key);
  void clearRowCache();
  std::string cacheKey(const TableSpec& spec, const Json& key) const;
  void remember(const TableSpec& spec, const Json& key, std::int64_t rowid, SharedRecord record, bool hasBytes,
                std::vector<std::string> derived);
  std::map<std::string, std::vector<RowHook>> rowHooks_;
  int depth_ = 0;
  ChangeList txChanges_;
  ChangeList pendingFlush_;
  bool flushScheduled_ = false;
  std::uint64_t generation_ = 0;
  ListenerId nextListener_ = 1;
  std::map<ListenerId, ChangeListener> commitListeners_;
  std::map<ListenerId, ChangeListener> flushListeners_;
  std::map<ListenerId, std::pair<std::function<void(const Change&)>, std::function<void()>>> writeListeners_;
  void rolledBack();
  std::map<ListenerId, Live> liveQueries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zv::storage
