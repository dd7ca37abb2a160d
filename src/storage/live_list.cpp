#include "storage/live_list.hpp"

#include <algorithm>
#include <set>

#include "util/loop.hpp"

namespace zv::storage {

namespace {
std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }
}  // namespace

LiveList::LiveList(ObjectStore& store, Rules rules, ListObserver observer)
    : store_(store), rules_(std::move(rules)), observer_(std::move(observer)), storeAlive_(store.aliveToken()) {
  listener_ = store_.onFlush([this](const ChangeList& changes) { apply(changes); });
  std::weak_ptr<bool> alive = alive_;
  store_.loop().post([this, alive] {
    if (!alive.expired()) reload();
  });
}

LiveList::~LiveList() {
  *alive_ = false;
  if (!storeAlive_.expired()) store_.removeListener(listener_);
}

std::vector<Json> LiveList::rows() const {
  std::vector<Json> out;
  out.reserve(rows_.size());
  for (const auto& e : rows_) out.push_back(e.row);
  return out;
}

void LiveList::reload() {
  auto result = capture<Done>([&] {
    auto records = rules_.load();
    std::vector<Entry> entries;
    entries.reserve(records.size());
    for (const auto& r : records) {
      if (auto e = rules_.select(r)) entries.push_back(std::move(*e));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return rules_.less(a.key, b.key); });
    rows_ = std::move(entries);
    return Done{};
  });
  if (!result) {
    if (observer_.error) observer_.error(result.error());
    return;
  }
  byId_.clear();
  for (const auto& e : rows_) byId_[idText(e.row["id"])] = e.key;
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
      if (c.after) entry = rules_.select(*c.after);
      auto old = byId_.find(id);
      bool wasThere = old != byId_.end();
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
  ListDelta delta;
  for (const auto& id : removed) delta.removed.push_back(Json(id));
  for (const auto& id : touched) {
    auto at = position(byId_.at(id));
    delta.upserted.emplace_back(at, rows_[at].row);
  }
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
