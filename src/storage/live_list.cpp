#include "storage/live_list.hpp"

#include <algorithm>
#include <set>

#include "util/json_size.hpp"
#include "util/loop.hpp"

namespace zv::storage {

namespace {
std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }
}  // namespace

Json LiveList::rowOf(const Entry& e) const {
  if (e.stale) {
    Json row = rules_.row(*e.stale);
    e.stale.reset();
    keep(e, row);
    return row;
  }
  if (!e.row.is_null()) return e.row;
  auto record = store_.table(rules_.table).get(e.id);
  return record ? rules_.row(*record) : Json::object();
}

void LiveList::keep(const Entry& e, const Json& row) const {
  forget(e);
  std::size_t size = approxBytes(row);
  if (size > kLiveListKeptBytes / 4 || keptBytes_ + size > kLiveListKeptBytes) return;
  e.row = row;
  e.size = size;
  keptBytes_ += size;
}

void LiveList::forget(const Entry& e) const {
  keptBytes_ -= e.size;
  e.size = 0;
  e.row = Json();
}

LiveList::Entry LiveList::entryFor(Json key, const Json& record) const {
  Entry e;
  e.key = std::move(key);
  e.id = record.value(store_.table(rules_.table).spec().keyField, Json());
  return e;
}

std::vector<LiveList::Entry> LiveList::listed(const std::vector<Json>& records) const {
  std::vector<Entry> entries;
  entries.reserve(records.size());
  for (const auto& r : records) {
    if (auto key = rules_.sortKey(r)) {
      entries.push_back(entryFor(std::move(*key), r));
      keep(entries.back(), rules_.row(r));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return rules_.less(a.key, b.key); });
  return entries;
}

LiveList::LiveList(ObjectStore& store, Rules rules, ListObserver observer)
    : store_(store), rules_(std::move(rules)), observer_(std::move(observer)), storeAlive_(store.aliveToken()) {
  listener_ = store_.onFlush([this](const ChangeList& changes) { apply(changes); });
  std::weak_ptr<bool> alive = alive_;
  store_.loop().post([this, alive] {
    if (!alive.expired()) start();
  });
}

void LiveList::start() {
  if (!rules_.loadNewest || rules_.firstScreenRows == 0) return reload();
  auto newest = capture<std::vector<Entry>>([&] { return listed(rules_.loadNewest(rules_.firstScreenRows)); });
  // A short list, or no clean place to start: the whole list at once.
  if (!newest || newest.value().size() < rules_.firstScreenRows) return reload();
  auto& entries = newest.value();
  auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return !rules_.startsFirstScreen || rules_.startsFirstScreen(rowOf(e));
  });
  if (first == entries.end()) {
    for (const auto& e : entries) forget(e);
    return reload();
  }
  ListDelta delta;
  delta.reset = true;
  delta.partial = true;
  for (auto it = first; it != entries.end(); ++it) delta.rows.push_back(rowOf(*it));
  for (const auto& e : entries) forget(e);  // the whole list is read again next
  std::weak_ptr<bool> alive = alive_;
  if (observer_.delta) observer_.delta(delta);
  if (alive.expired()) return;
  // The next turn of the loop: the window paints its first screen meanwhile. Changes in
  // between need no delta, the whole list is read after them.
  store_.loop().post([this, alive] {
    if (alive.expired()) return;
    reload();
  });
}

LiveList::~LiveList() {
  *alive_ = false;
  if (pushTimer_ && !storeAlive_.expired()) store_.loop().cancel(pushTimer_);
  if (!storeAlive_.expired()) store_.removeListener(listener_);
}

std::vector<Json> LiveList::rows() const {
  std::vector<Json> out;
  out.reserve(rows_.size());
  for (const auto& e : rows_) out.push_back(rowOf(e));
  return out;
}

void LiveList::reload() {
  auto result = capture<Done>([&] {
    auto records = rules_.load();
    for (const auto& e : rows_) forget(e);
    rows_ = listed(records);
    return Done{};
  });
  awaitingWholeList_ = false;
  if (!result) {
    if (observer_.error) observer_.error(result.error());
    return;
  }
  byId_.clear();
  for (const auto& e : rows_) byId_[idText(e.id)] = e.key;
  // The whole list covers whatever was gathered.
  pendingTouched_.clear();
  pendingRemoved_.clear();
  if (pushTimer_) store_.loop().cancel(pushTimer_);
  pushTimer_ = 0;
  lastPush_ = std::chrono::steady_clock::now();
  ListDelta delta;
  delta.reset = true;
  delta.rows = rows();
  emit(delta);
}

std::size_t LiveList::position(const Json& key) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                             [&](const Entry& e, const Json& k) { return rules_.less(e.key, k); });
  return static_cast<std::size_t>(it - rows_.begin());
}

void LiveList::apply(const ChangeList& changes) {
  if (awaitingWholeList_) return;
  bool relevant = false;
  for (const auto& c : changes) {
    if (c.table->name == rules_.table) {
      if (c.cleared) {
        reload();
        return;
      }
      relevant = true;
    }
  }
  if (!relevant) return;
  std::set<std::string> removed;
  std::set<std::string> touched;
  auto result = capture<Done>([&] {
    for (const auto& c : changes) {
      if (c.table->name != rules_.table) continue;
      std::string id = idText(c.key);
      std::optional<Entry> entry;
      if (c.after) {
        if (auto key = rules_.sortKey(*c.after)) {
          entry = Entry{std::move(*key), c.key, Json(), 0, c.after};
        }
      }
      auto old = byId_.find(id);
      bool wasThere = old != byId_.end();
      if (wasThere && entry && !rules_.less(old->second, entry->key) && !rules_.less(entry->key, old->second)) {
        // Same place (a streamed rewrite): replace in place instead of shifting the list twice.
        auto& kept = rows_[position(old->second)];
        forget(kept);
        kept.stale = std::move(entry->stale);
        touched.insert(id);
        removed.erase(id);
        continue;
      }
      if (wasThere) {
        auto at = rows_.begin() + static_cast<std::ptrdiff_t>(position(old->second));
        forget(*at);
        rows_.erase(at);
        byId_.erase(old);
      }
      if (entry) {
        byId_[id] = entry->key;
        auto at = position(entry->key);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::move(*entry));
        touched.insert(id);
        removed.erase(id);
      } else if (wasThere) {
        touched.erase(id);
        removed.insert(id);
      }
    }
    return Done{};
  });
  if (!result) {
    if (observer_.error) observer_.error(result.error());
    return;
  }
  for (const auto& id : removed) {
    pendingTouched_.erase(id);
    pendingRemoved_.insert(id);
  }
  for (const auto& id : touched) {
    pendingRemoved_.erase(id);
    pendingTouched_.insert(id);
  }
  if (pendingTouched_.empty() && pendingRemoved_.empty()) return;
  if (pushTimer_) return;  // the due delta will carry these changes
  auto since = std::chrono::steady_clock::now() - lastPush_;
  if (since >= kLiveListPushInterval) {
    pushPending();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLiveListPushInterval - since) +
              std::chrono::milliseconds(1);
  pushTimer_ = store_.loop().after(wait, [this, alive] {
    if (alive.expired()) return;
    pushTimer_ = 0;
    pushPending();
  });
}

void LiveList::pushPending() {
  ListDelta delta;
  for (const auto& id : pendingRemoved_) delta.removed.push_back(Json(id));
  for (const auto& id : pendingTouched_) {
    auto at = position(byId_.at(id));
    delta.upserted.emplace_back(at, rowOf(rows_[at]));
  }
  pendingRemoved_.clear();
  pendingTouched_.clear();
  lastPush_ = std::chrono::steady_clock::now();
  std::sort(delta.upserted.begin(), delta.upserted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!delta.empty()) emit(delta);
}

void LiveList::emit(const ListDelta& delta) {
  std::weak_ptr<bool> alive = alive_;
  if (observer_.delta) observer_.delta(delta);
  if (alive.expired()) return;  // the observer unsubscribed
  if (observer_.next) observer_.next(rows());
}

}  // namespace zv::storage
