#pragma once
// Live lists: the chat list and one chat's messages, kept up to date from the
// store's change feed without re-reading the table. Each change of a row becomes a
// delta (rows removed, rows inserted or changed at their new position), so a long
// conversation costs one row per streamed chunk; a full reload happens only at the
// start and after a table was cleared. The result always equals a fresh run of the
// list's query (tests check this).
//
// A list keeps only each row's sort key and id: a row is made from its record when it
// goes out (the record of a change is at hand then) and read back from the store when
// asked for otherwise. An open conversation of 50,000 messages thus costs its keys,
// not its rows parsed into objects.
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

// Applying a delta to the previous list gives the new one: remove every id in
// `removed` and every id of `upserted`, then insert the upserted rows at their
// `index` in ascending order.
struct ListDelta {
  bool reset = false;             // `rows` holds the whole list
  bool partial = false;           // with reset: only the newest rows; the whole list follows
  std::vector<Json> rows;         // reset only
  std::vector<Json> removed;      // ids
  std::vector<std::pair<std::size_t, Json>> upserted;  // (index in the new list, row)
  bool empty() const { return !reset && removed.empty() && upserted.empty(); }
};

struct ListObserver {
  std::function<void(const std::vector<Json>&)> next;  // the whole list (optional)
  std::function<void(const ListDelta&)> delta;         // what changed (optional)
  std::function<void(const Error&)> error;
  // When set, a whole list goes out here as the JSON text of its rows, each row written
  // out as it is read, rather than as `delta` objects (a long list is never held parsed).
  std::function<void(std::string rowsJson)> wholeListText;
  // Runs the given continuation (the whole-list load) once a partial first screen has
  // gone out, so that the window receives it before the core reads the rest. Default:
  // the next turn of the loop.
  std::function<void(std::function<void()>)> afterFirstScreen;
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
    // A stored record's sort key, or nullopt when the record is not in the list.
    std::function<std::optional<Json>(const Json& record)> sortKey;
    // The row handed out for a listed record. Made only when a row goes out, so a row
    // rewritten many times between two deltas is made once.
    std::function<Json(const Json& record)> row;
    // Strict order of sort keys (must be total: break ties by id).
    std::function<bool(const Json& a, const Json& b)> less;
    // Full query, for the first load and after the table was cleared: visits the stored
    // records one by one.
    std::function<void(const std::function<void(const Json& record)>& visit)> load;
    // Optional, for long lists a window shows from the end (a conversation): the newest
    // `n` stored records. The first screen then goes out before the whole list is read,
    // starting at a row `startsFirstScreen` accepts (a question, not half a turn).
    std::function<std::vector<Json>(std::size_t n)> loadNewest;
    std::function<bool(const Json& row)> startsFirstScreen;
    std::size_t firstScreenRows = 0;
  };

  LiveList(ObjectStore& store, Rules rules, ListObserver observer);
  ~LiveList();
  LiveList(const LiveList&) = delete;
  LiveList& operator=(const LiveList&) = delete;

  std::vector<Json> rows() const;

 private:
  struct Entry {
    Json key;
    Json id;                     // the record's key, to read it back
    mutable SharedRecord stale;  // changed since the last delta: its row is made from this
  };

  // The row of `e` as it is now: made from its changed record, or read back.
  Json rowOf(const Entry& e) const;
  void start();
  void reload();
  void apply(const ChangeList& changes);
  std::size_t position(const Json& key) const;
  void emit(const ListDelta& delta);
  void pushPending();


  ObjectStore& store_;
  Rules rules_;
  ListObserver observer_;
  std::vector<Entry> rows_;
  std::unordered_map<std::string, Json> byId_;  // id text -> sort key
  // Ids changed or removed since the last delta went out.
  std::set<std::string> pendingTouched_;
  std::set<std::string> pendingRemoved_;
  std::chrono::steady_clock::time_point lastPush_{};
  std::uint64_t pushTimer_ = 0;  // a gathered delta is due
  // No delta before the first whole list (a partial first screen may precede it).
  bool awaitingWholeList_ = true;
  ObjectStore::ListenerId listener_ = 0;
  std::weak_ptr<bool> storeAlive_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zv::storage
