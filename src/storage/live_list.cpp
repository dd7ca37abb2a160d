#include "storage/live_list.hpp"

#include <algorithm>
#include <set>

#include "util/loop.hpp"

namespace zv::storage {

namespace {
std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }
}  // namespace

// A row not changed since its last delta is read back from the store, so `next` sees the
// list as stored: a record only announced (not stored) shows in deltas alone.
Json LiveList::rowOf(const Entry& e) const {
  if (e.stale) return rules_.row(*e.stale);
  auto record = store_.table(rules_.table).get(e.id);
  return record ? rules_.row(*record) : Json::object();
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
  struct Newest {
    Json key;
    Json row;
  };
  auto newest = capture<std::vector<Newest>>([&] {
    std::vector<Newest> out;
    for (const auto& r : rules_.loadNewest(rules_.firstScreenRows)) {
      if (auto key = rules_.sortKey(r)) out.push_back(Newest{std::move(*key), rules_.row(r)});
    }
    std::stable_sort(out.begin(), out.end(), [&](const Newest& a, const Newest& b) { return rules_.less(a.key, b.key); });
    return out;
  });
  // A short list, or no clean place to start: the whole list at once.
  if (!newest || newest.value().size() < rules_.firstScreenRows) return reload();
  auto& entries = newest.value();
  auto first = std::find_if(entries.begin(), entries.end(), [&](const Newest& e) {
    return !rules_.startsFirstScreen || rules_.startsFirstScreen(e.row);
  });
  if (first == entries.end()) return reload();
  ListDelta delta;
  delta.reset = true;
  delta.partial = true;
  for (auto it = first; it != entries.end(); ++it) delta.rows.push_back(std::move(it->row));
  std::weak_ptr<bool> alive = alive_;
  if (observer_.delta) observer_.delta(delta);
  if (alive.expired()) return;
  // The window paints its first screen meanwhile. Changes in between need no delta, the
  // whole list is read after them.
  auto rest = [this, alive] {
    if (alive.expired()) return;
    reload();
  };
  if (observer_.afterFirstScreen) {
    observer_.afterFirstScreen(std::move(rest));
  } else {
    store_.loop().post(std::move(rest));
  }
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
  // Rows are made as the records are read; only keys and ids stay. As text, every row is
  // written into one buffer in the order read, and put in list order afterwards.
  const bool asText = static_cast<bool>(observer_.wholeListText);
  struct Made {
    Json key;
    Json id;
    Json row;                 // not as text
    std::size_t at = 0, size = 0;  // as text: the row within `text`
  };
  std::vector<Made> made;
  std::string text;
  const std::string& keyField = store_.table(rules_.table).spec().keyField;
  auto result = capture<Done>([&] {
    rules_.load([&](const Json& record) {
      auto key = rules_.sortKey(record);
      if (!key) return;
      Made m{std::move(*key), record.value(keyField, Json()), Json(), 0, 0};
      if (asText) {
        m.at = text.size();
        text += dumpJson(rules_.row(record));
        m.size = text.size() - m.at;
      } else {
        m.row = rules_.row(record);
      }
      made.push_back(std::move(m));
    });
    return Done{};
  });
  awaitingWholeList_ = false;
  if (!result) {
    if (observer_.error) observer_.error(result.error());
    return;
  }
  std::stable_sort(made.begin(), made.end(), [&](const Made& a, const Made& b) { return rules_.less(a.key, b.key); });
  std::string rowsJson;
  if (asText) {
    rowsJson.reserve(text.size() + made.size() + 2);
    rowsJson += '[';
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (i) rowsJson += ',';
      rowsJson.append(text, made[i].at, made[i].size);
    }
    rowsJson += ']';
    std::string().swap(text);
  }
  ListDelta delta;
  delta.reset = true;
  rows_.clear();
  byId_.clear();
  rows_.reserve(made.size());
  for (auto& m : made) {
    byId_[idText(m.id)] = m.key;
    if (!asText) delta.rows.push_back(std::move(m.row));
    rows_.push_back(Entry{std::move(m.key), std::move(m.id), nullptr});
  }
  std::vector<Made>().swap(made);
  // The whole list covers whatever was gathered.
  pendingTouched_.clear();
  pendingRemoved_.clear();
  if (pushTimer_) store_.loop().cancel(pushTimer_);
  pushTimer_ = 0;
  lastPush_ = std::chrono::steady_clock::now();
  if (!asText) return emit(delta);
  std::weak_ptr<bool> alive = alive_;
  observer_.wholeListText(std::move(rowsJson));
  if (alive.expired()) return;
  if (observer_.next) observer_.next(rows());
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
        if (auto key = rules_.sortKey(*c.after)) entry = Entry{std::move(*key), c.key, c.after};
      }
      auto old = byId_.find(id);
      bool wasThere = old != byId_.end();
      if (wasThere && entry && !rules_.less(old->second, entry->key) && !rules_.less(entry->key, old->second)) {
        // Same place (a streamed rewrite): replace in place instead of shifting the list twice.
        rows_[position(old->second)].stale = std::move(entry->stale);
        touched.insert(id);
        removed.erase(id);
        continue;
      }
      if (wasThere) {
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(position(old->second)));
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
    rows_[at].stale.reset();  // the row went out; the record need not stay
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
