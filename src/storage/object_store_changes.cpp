// The object store's transactions and change feed: writes recorded per transaction, handed
// to commit listeners at COMMIT, gathered for flush listeners and live queries until the
// loop's next turn; a rollback drops what the rolled-back part wrote.
#include <set>

#include "storage/object_store.hpp"
#include "storage/store_errors.hpp"
#include "util/loop.hpp"

namespace zv::storage {

// Write listeners see each change before it is kept, so caches learn it while the transaction is
// still open; the change then waits in txChanges_ until COMMIT publishes it or a rollback cuts it
// off.
void ObjectStore::record(Change change) {
  for (auto& [id, fns] : writeListeners_) fns.first(change);
  txChanges_.push_back(std::move(change));
}

// The row cache may hold records written by the undone part, so it is emptied whole before each
// write listener's rollback callback runs.
void ObjectStore::rolledBack() {
  clearRowCache();
  for (auto& [id, fns] : writeListeners_) fns.second();
}

// Every listener kind draws ids from one counter, so removeListener can erase an id from all maps
// without knowing its kind.
ObjectStore::ListenerId ObjectStore::onWrite(std::function<void(const Change&)> write, std::function<void()> rollback) {
  auto id = nextListener_++;
  writeListeners_[id] = {std::move(write), std::move(rollback)};
  return id;
}

// changeMark_ is how many changes the enclosing open levels had recorded, so undoing this level
// can cut the list back to exactly that length.
ObjectStore::Txn::Txn(ObjectStore& store) : store_(store), changeMark_(store.txChanges_.size()) {
  store_.check();
  guardStore([&] {
    // The outermost level takes the write lock at once; an inner level becomes a savepoint named
    // by the current depth, e.g. the third nested level, at depth 2, opens zv_sp2.
    if (store_.depth_ == 0) {
      store_.execCached("BEGIN IMMEDIATE");
    } else {
      store_.execCached("SAVEPOINT zv_sp" + std::to_string(store_.depth_));
    }
  });
  // Raised only after the statement succeeded; a constructor that throws runs no destructor, so
  // depth_ stays as it was.
  ++store_.depth_;
}

// Reached without done_ when fn threw or the COMMIT or RELEASE in commit() threw; lowering depth_
// first makes it equal this level's savepoint number again.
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
      // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE removes it; only
      // this level's changes are dropped, the outer levels' stay.
      store_.execCached("ROLLBACK TO " + sp);
      store_.execCached("RELEASE " + sp);
      store_.txChanges_.resize(changeMark_);
    }
  } catch (...) {
    // SQLite has already rolled back (for example after a disk-full error).
    if (store_.depth_ == 0) store_.txChanges_.clear();
  }
}

// A RELEASE merges the savepoint into its parent and leaves its changes in txChanges_, so they
// reach listeners only with the outermost COMMIT.
void ObjectStore::Txn::commit() {
  if (store_.depth_ == 1) {
    guardStore([&] { store_.execCached("COMMIT"); });
    done_ = true;
    --store_.depth_;
    // depth_ is already 0 here, so a listener that writes opens a fresh outermost transaction.
    store_.publish(0);
  } else {
    guardStore([&] { store_.execCached("RELEASE zv_sp" + std::to_string(store_.depth_ - 1)); });
    done_ = true;
    --store_.depth_;
  }
}

// txChanges_ is moved out before any listener runs, so a listener's own writes gather in a new
// list; a commit of 3 writes moves generation_ by 3.
void ObjectStore::publish(std::size_t) {
  if (txChanges_.empty()) return;
  ChangeList changes = std::move(txChanges_);
  txChanges_.clear();
  generation_ += changes.size();
  // Called from a copy; a listener removed earlier in the same round is skipped by the count
  // check.
  auto listeners = commitListeners_;
  for (auto& [id, fn] : listeners) {
    if (commitListeners_.count(id)) fn(changes);
  }
  // Changes are kept for the next turn only when flush listeners or live queries will read them
  // there.
  if (!flushListeners_.empty() || !liveQueries_.empty()) {
    for (auto& c : changes) pendingFlush_.push_back(std::move(c));
    scheduleFlush();
  }
}

// An announced change skips the transaction, the commit listeners and generation_; it reaches only
// the next flush, with `before` left null.
void ObjectStore::announce(std::string_view table, const Json& key, SharedRecord record,
                           std::vector<AppendedText> appended) {
  if (flushListeners_.empty() && liveQueries_.empty()) return;
  Change change;
  change.table = &spec(table);
  change.key = key;
  change.after = std::move(record);
  change.appended = std::move(appended);
  pendingFlush_.push_back(std::move(change));
  scheduleFlush();
}

// At most one flush is posted at a time; later changes join pendingFlush_. The weak token turns
// the posted task into a no-op once the store is gone.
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
  // Reset first, so a change made by a listener during this flush posts another flush instead of
  // being stranded.
  flushScheduled_ = false;
  ChangeList changes = std::move(pendingFlush_);
  pendingFlush_.clear();
  if (changes.empty()) return;
  // A listener may remove itself or others: walk by id, and call a copy of each.
  for (auto it = flushListeners_.begin(); it != flushListeners_.end();) {
    ListenerId id = it->first;
    auto fn = it->second;
    fn(changes);
    // upper_bound continues past id even if that listener erased itself, and also reaches
    // listeners added meanwhile, whose ids are always larger.
    it = flushListeners_.upper_bound(id);
  }
  if (liveQueries_.empty()) return;
  std::set<std::string> touched;
  // Live queries may name tables by accessor, so both sides are compared by spec name; each due
  // query runs once however many changes touched it.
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

// Each id lives in just one map; erasing a missing id from the others does nothing.
void ObjectStore::removeListener(ListenerId id) {
  commitListeners_.erase(id);
  flushListeners_.erase(id);
  writeListeners_.erase(id);
  liveQueries_.erase(id);
}

// The first result is posted rather than computed now, so emit never runs inside the caller;
// cancelling before that turn means nothing is delivered.
ObjectStore::ListenerId ObjectStore::liveQuery(std::vector<std::string> tables, std::function<Json()> run,
                                               std::function<void(Result<Json>)> emit) {
  auto id = nextListener_++;
  liveQueries_[id] = Live{std::move(tables), std::move(run), std::move(emit)};
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, id] {
    if (alive.expired()) return;
    auto it = liveQueries_.find(id);
    if (it == liveQueries_.end()) return;
    auto query = it->second.run;
    auto deliver = it->second.emit;
    deliver(capture<Json>(query));
  });
  return id;
}

}  // namespace zv::storage
