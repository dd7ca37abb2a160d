#pragma once
// Live lists: the chat list and one chat's messages, kept up to date from the
// store's change feed without re-reading the table. Each change of a row becomes a
// delta (rows removed, rows inserted or changed at their new position), so a long
// conversation costs one row per streamed chunk; a full reload happens only at the
// start and after a table was cleared. The result always equals a fresh run of the
// list's query (tests check this).
//
// A list keeps only each row's sort key (compact bytes) and id: a row is made from its
// record when it goes out (the record of a change is at hand then) and read back from the
// store when asked for otherwise. An open conversation of 50,000 messages thus costs its
// keys, not its rows parsed into objects. Text streaming into a row goes out as the text
// added, not as the row again, so an answer costs what it adds.
//
// Deltas go out at most once per kLiveListPushInterval: the first change at once, the
// changes of a burst (an answer streaming hundreds of chunks a second) gathered into
// one delta at the end of the interval. A window cannot show more than a frame anyway.
#include <chrono>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/object_store.hpp"
#include "storage/result.hpp"
#include "util/json.hpp"

namespace zv::storage {

inline constexpr std::chrono::milliseconds kLiveListPushInterval{16};

// Text a row gained at the end of one field since the window last got it (a streaming
// answer): the window appends it instead of receiving the whole row again.
struct AppendedToRow {
  Json id;
  std::string field;
  std::string text;
};

// Applying a delta to the previous list gives the new one: remove every id in
// `removed` and every id of `upserted`, then insert the upserted rows at their
// `index` in ascending order, then append each `appended` text to its row's field.
struct ListDelta {
  bool reset = false;             // `rows` holds the whole list
  bool partial = false;           // with reset: only the newest rows; the whole list follows
  std::vector<Json> rows{};       // reset only
  std::vector<Json> removed{};    // ids
  std::vector<std::pair<std::size_t, Json>> upserted{};  // (index in the new list, row)
  // Instead of `upserted`, for an observer that takes rows as text (ListObserver::rowsAsText):
  // each row's record (null: the row is gone), written by `writeRow` wherever the text goes,
  // so that a row of megabytes is never copied into an object first.
  std::vector<std::pair<std::size_t, SharedRecord>> upsertedRecords{};
  std::function<void(const SharedRecord& record, std::string& out)> writeRow{};
  std::vector<AppendedToRow> appended{};               // rows neither removed nor upserted
  bool empty() const {
    return !reset && removed.empty() && upserted.empty() && upsertedRecords.empty() && appended.empty();
  }
};

// The order-preserving bytes of a list's sort key: a list is in the byte order of its
// keys. A key is a few bytes, so a long list's index stays small. Numbers come before
// texts, other values (by their JSON text) after both; `descending` reverses one part.
class SortKey {
 public:
  SortKey& add(const Json& value, bool descending = false);
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

struct ListObserver {
  std::function<void(const std::vector<Json>&)> next{};  // the whole list (optional)
  std::function<void(const ListDelta&)> delta{};         // what changed (optional)
  std::function<void(const Error&)> error{};
  // When set, a whole list goes out here as the JSON text of its rows, each row written
  // out as it is read, rather than as `delta` objects (a long list is never held parsed).
  // `summaries` holds what `rowSummary` made of each row, in list order (empty without it).
  std::function<void(std::string rowsJson, std::vector<std::string> summaries)> wholeListText{};
  // Optional, with wholeListText: the few bytes of a row the observer keeps (a message's
  // role, say), made while the row is at hand.
  std::function<std::string(const Json& row)> rowSummary{};
  // Deltas carry `upsertedRecords` and `writeRow` in place of `upserted`.
  bool rowsAsText = false;
  // Runs the given continuation (the whole-list load) once a partial first screen has
  // gone out, so that the window receives it before the core reads the rest. Default:
  // the next turn of the loop.
  std::function<void(std::function<void()>)> afterFirstScreen{};
};

// Cancels on unsubscribe() or destruction.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::make_shared<std::function<void()>>(std::move(cancel))) {}
  void unsubscribe() {
    if (cancel_ && *cancel_) {
      auto fn = std::move(*cancel_);
      *cancel_ = nullptr;
      fn();
    }
  }
  bool active() const { return cancel_ && *cancel_; }

 private:
  std::shared_ptr<std::function<void()>> cancel_;
};

// One maintained, ordered list.
class LiveList {
 public:
  struct Rules {
    std::string table;
    // A stored record's sort key (SortKey bytes), or nullopt when the record is not in the
    // list. Keys must be unique: end them with the record's id.
    std::function<std::optional<std::string>(const Json& record)> sortKey;
    // The row handed out for a listed record. Made only when a row goes out, so a row
    // rewritten many times between two deltas is made once.
    std::function<Json(const Json& record)> row;
    // Optional: the same row's JSON text appended to `out`, written from the record without
    // making the row first (used for rows going out as text).
    std::function<void(const Json& record, std::string& out)> rowText;
    // Full query, for the first load and after the table was cleared: visits the stored
    // records one by one.
    std::function<void(const std::function<void(const Json& record)>& visit)> load;
    // Optional, for long lists a window shows from the end (a conversation): the newest
    // `n` stored records. The first screen then goes out before the whole list is read,
    // starting at a row `startsFirstScreen` accepts (a question, not half a turn).
    std::function<std::vector<Json>(std::size_t n)> loadNewest;
    std::function<bool(const Json& row)> startsFirstScreen;
    std::size_t firstScreenRows = 0;
    // Optional: whether the row of `record` differs from the row of the same record with
    // `field` cut back to its first `from` bytes in that field alone. Text appended to
    // such a field goes out as an `appended` delta; without this rule, as whole rows.
    std::function<bool(const Json& record, const std::string& field, std::size_t from)> growsAlone;
  };

  LiveList(ObjectStore& store, Rules rules, ListObserver observer);
  ~LiveList();
  LiveList(const LiveList&) = delete;
  LiveList& operator=(const LiveList&) = delete;

  std::vector<Json> rows() const;

 private:
  // id text -> sort key. Nodes do not move, so the ordered index points at them.
  using Index = std::unordered_map<std::string, std::string>;
  using Item = Index::value_type;
  // What is known of a row whose text grows by announced pieces.
  struct Growth {
    struct Field {
      std::string name;
      std::size_t sent = 0;  // bytes the window has, or is about to get
      std::string pending;   // appended since the last delta
    };
    bool known = false;  // `sent` is right: the row went out whole after its last other change
    std::vector<Field> fields;
  };

  // The record of `id` as it is now: its changed record, or read back (null when gone).
  SharedRecord recordOf(const std::string& id) const;
  // The row of `id` as it is now, made from recordOf.
  Json rowOf(const std::string& id) const;
  void start();
  void reload();
  void apply(const ChangeList& changes);
  // Queues announced text for a row whose last delta the window has; false when the row
  // must go out whole instead.
  bool queueAppended(const std::string& id, const std::vector<AppendedText>& added);
  // The row of `id` went out whole, made from `record`.
  void sentWhole(const std::string& id, const Json* record);
  std::size_t position(const std::string& key) const;
  void emit(const ListDelta& delta);
  void pushPending();

  ObjectStore& store_;
  Rules rules_;
  ListObserver observer_;
  Index byId_;
  std::vector<const Item*> rows_;  // in list order
  // Records changed since the last delta went out, by id text: their rows are made from these.
  std::unordered_map<std::string, SharedRecord> changed_;
  std::unordered_map<std::string, Growth> growing_;
  // Ids changed, removed or grown since the last delta went out.
  std::set<std::string> pendingTouched_;
  std::set<std::string> pendingRemoved_;
  std::set<std::string> pendingGrown_;
  std::chrono::steady_clock::time_point lastPush_{};
  std::uint64_t pushTimer_ = 0;  // a gathered delta is due
  // No delta before the first whole list (a partial first screen may precede it).
  bool awaitingWholeList_ = true;
  ObjectStore::ListenerId listener_ = 0;
  std::weak_ptr<bool> storeAlive_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zv::storage
