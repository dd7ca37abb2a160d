#include "storage/live_list.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "util/json_text.hpp"
#include "util/loop.hpp"

namespace zv::storage {

namespace {

// Ids are text in every listed table; another kind of key keeps its JSON text, marked.
constexpr char kJsonIdMark = '\x01';

std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : kJsonIdMark + id.dump(); }

Json idOf(const std::string& text) {
  if (!text.empty() && text[0] == kJsonIdMark) return Json::parse(text.substr(1), nullptr, false);
  return Json(text);
}

// A text part: each 0 byte becomes 0 0xFF and the part ends in 0 0, so that a text sorts
// before every longer text it begins and the parts after it do not mix into it.
void addText(std::string& out, std::string_view text) {
  for (char c : text) {
    out += c;
    if (c == '\0') out += '\xFF';
  }
  out += '\0';
  out += '\0';
}

}  // namespace

SortKey& SortKey::add(const Json& value, bool descending) {
  std::size_t from = bytes_.size();
  if (value.is_number()) {
    // IEEE bits in big-endian order, the sign bit flipped (and every bit of a negative
    // number), sort as the numbers do.
    auto bits = std::bit_cast<std::uint64_t>(value.get<double>());
    bits = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    bytes_ += '\x10';
    for (int shift = 56; shift >= 0; shift -= 8) bytes_ += static_cast<char>((bits >> shift) & 0xFF);
  } else if (value.is_string()) {
    bytes_ += '\x20';
    addText(bytes_, value.get_ref<const std::string&>());
  } else if (value.is_null()) {
    bytes_ += '\x08';
  } else {
    bytes_ += '\x30';
    addText(bytes_, value.dump());
  }
  if (descending) {
    for (std::size_t i = from; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(~bytes_[i]);
  }
  return *this;
}

// A row not changed since its last delta is read back from the store, so `next` sees the
// list as stored: a record only announced (not stored) shows in deltas alone.
SharedRecord LiveList::recordOf(const std::string& id) const {
  auto changed = changed_.find(id);
  if (changed != changed_.end() && changed->second) return changed->second;
  auto record = store_.table(rules_.table).get(idOf(id));
  return record ? std::make_shared<const Json>(std::move(*record)) : nullptr;
}

Json LiveList::rowOf(const std::string& id) const {
  auto record = recordOf(id);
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
    std::string key;
    Json row;
  };
  auto newest = capture<std::vector<Newest>>([&] {
    std::vector<Newest> out;
    for (const auto& r : rules_.loadNewest(rules_.firstScreenRows)) {
      if (auto key = rules_.sortKey(r)) out.push_back(Newest{std::move(*key), rules_.row(r)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Newest& a, const Newest& b) { return a.key < b.key; });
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
  for (const Item* item : rows_) out.push_back(rowOf(item->first));
  return out;
}

void LiveList::reload() {
  // Rows are made as the records are read; only keys and ids stay. As text, every row is
  // written into one buffer in the order read, and put in list order afterwards.
  const bool asText = static_cast<bool>(observer_.wholeListText);
  struct Made {
    std::string key;
    std::string id;
    Json row;                      // not as text
    std::size_t at = 0, size = 0;  // as text: the row within `text`
    std::string summary;           // as text, with rowSummary
  };
  std::vector<Made> made;
  std::string text;
  const std::string& keyField = store_.table(rules_.table).spec().keyField;
  auto result = capture<Done>([&] {
    rules_.load([&](const Json& record) {
      auto key = rules_.sortKey(record);
      if (!key) return;
      Made m{std::move(*key), idText(record.value(keyField, Json())), Json(), 0, 0, {}};
      if (asText) {
        Json row = rules_.row(record);
        m.at = text.size();
        appendJson(text, row);
        m.size = text.size() - m.at;
        if (observer_.rowSummary) m.summary = observer_.rowSummary(row);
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
  std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.key < b.key; });
  std::string rowsJson;
  std::vector<std::string> summaries;
  if (asText) {
    rowsJson.reserve(text.size() + made.size() + 2);
    rowsJson += '[';
    if (observer_.rowSummary) summaries.reserve(made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (i) rowsJson += ',';
      rowsJson.append(text, made[i].at, made[i].size);
      if (observer_.rowSummary) summaries.push_back(std::move(made[i].summary));
    }
    rowsJson += ']';
    std::string().swap(text);
  }
  ListDelta delta;
  delta.reset = true;
  rows_.clear();
  Index().swap(byId_);
  byId_.reserve(made.size());
  rows_.reserve(made.size());
  for (auto& m : made) {
    if (!asText) delta.rows.push_back(std::move(m.row));
    auto [it, added] = byId_.emplace(std::move(m.id), std::move(m.key));
    if (added) rows_.push_back(&*it);
  }
  rows_.shrink_to_fit();
  std::vector<Made>().swap(made);
  // The whole list covers whatever was gathered.
  changed_.clear();
  growing_.clear();
  pendingTouched_.clear();
  pendingRemoved_.clear();
  pendingGrown_.clear();
  if (pushTimer_) store_.loop().cancel(pushTimer_);
  pushTimer_ = 0;
  lastPush_ = std::chrono::steady_clock::now();
  if (!asText) return emit(delta);
  std::weak_ptr<bool> alive = alive_;
  observer_.wholeListText(std::move(rowsJson), std::move(summaries));
  if (alive.expired()) return;
  if (observer_.next) observer_.next(rows());
}

std::size_t LiveList::position(const std::string& key) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                             [](const Item* item, const std::string& k) { return item->second < k; });
  return static_cast<std::size_t>(it - rows_.begin());
}

bool LiveList::queueAppended(const std::string& id, const std::vector<AppendedText>& added) {
  if (!rules_.growsAlone || pendingTouched_.count(id)) return false;
  Growth& growth = growing_[id];
  auto fieldOf = [&](const std::string& name) {
    return std::find_if(growth.fields.begin(), growth.fields.end(), [&](const Growth::Field& f) { return f.name == name; });
  };
  bool fits = growth.known;
  for (const auto& a : added) {
    auto f = fieldOf(a.field);
    if (f == growth.fields.end()) {
      growth.fields.push_back(Growth::Field{a.field, 0, {}});
      fits = false;
    } else if (a.start > f->sent) {
      fits = false;  // a piece the window did not get: send the row
    }
  }
  if (!fits) {
    growth.known = false;
    return false;
  }
  for (const auto& a : added) {
    auto f = fieldOf(a.field);
    std::size_t end = a.start + a.text.size();
    // The window may have part of it already: a whole row made after the piece was stored.
    if (end <= f->sent) continue;
    f->pending.append(a.text, f->sent - a.start, std::string::npos);
    f->sent = end;
  }
  return true;
}

void LiveList::sentWhole(const std::string& id, const Json* record) {
  auto g = growing_.find(id);
  if (g == growing_.end()) return;
  Growth& growth = g->second;
  growth.known = record != nullptr;
  for (auto& f : growth.fields) {
    f.pending.clear();
    f.sent = 0;
    if (!record) continue;
    auto value = record->find(f.name);
    if (value == record->end() || value->is_null()) continue;
    if (!value->is_string()) {
      growth.known = false;
      continue;
    }
    f.sent = value->get_ref<const std::string&>().size();
  }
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
  // Rows removed or changed whole by these changes; grown rows go straight to pendingGrown_
  // (a row changed whole or removed later in them leaves it again below).
  std::set<std::string> removed;
  std::set<std::string> touched;
  auto result = capture<Done>([&] {
    for (const auto& c : changes) {
      if (c.table->name != rules_.table) continue;
      std::string id = idText(c.key);
      auto old = byId_.find(id);
      bool wasThere = old != byId_.end();
      // A piece appended to a listed row changes nothing but its text: its place stays.
      if (wasThere && c.after && !c.appended.empty()) {
        changed_[id] = c.after;
        if (!touched.count(id) && queueAppended(id, c.appended)) {
          pendingGrown_.insert(std::move(id));
        } else {
          removed.erase(id);
          touched.insert(std::move(id));
        }
        continue;
      }
      std::optional<std::string> key;
      if (c.after) key = rules_.sortKey(*c.after);
      if (wasThere && key && old->second == *key) {
        // Same place (a streamed rewrite): the list's order is unchanged.
        changed_[id] = c.after;
        if (auto g = growing_.find(id); g != growing_.end()) g->second.known = false;
        touched.insert(id);
        removed.erase(id);
        continue;
      }
      if (wasThere) {
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(position(old->second)));
        byId_.erase(old);
      }
      growing_.erase(id);
      if (key) {
        auto at = position(*key);
        auto it = byId_.emplace(id, std::move(*key)).first;
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), &*it);
        changed_[id] = c.after;
        touched.insert(id);
        removed.erase(id);
      } else if (wasThere) {
        changed_.erase(id);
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
    pendingGrown_.erase(id);
    pendingRemoved_.insert(id);
  }
  for (const auto& id : touched) {
    pendingRemoved_.erase(id);
    pendingGrown_.erase(id);
    pendingTouched_.insert(id);
  }
  if (pendingTouched_.empty() && pendingRemoved_.empty() && pendingGrown_.empty()) return;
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
  for (const auto& id : pendingRemoved_) delta.removed.push_back(idOf(id));
  auto upsert = [&](const std::string& id) {
    auto changed = changed_.find(id);
    const Json* record = changed != changed_.end() ? changed->second.get() : nullptr;
    if (observer_.rowsAsText) {
      delta.upsertedRecords.emplace_back(position(byId_.at(id)), recordOf(id));
    } else {
      delta.upserted.emplace_back(position(byId_.at(id)), rowOf(id));
    }
    sentWhole(id, record);
  };
  for (const auto& id : pendingTouched_) upsert(id);
  for (const auto& id : pendingGrown_) {
    auto& growth = growing_.at(id);
    const Json* record = changed_.at(id).get();
    // A field whose growth changes more of the row (a preview made from it) sends the row.
    bool alone = std::all_of(growth.fields.begin(), growth.fields.end(), [&](const Growth::Field& f) {
      return f.pending.empty() || rules_.growsAlone(*record, f.name, f.sent - f.pending.size());
    });
    if (!alone) {
      upsert(id);
      continue;
    }
    for (auto& f : growth.fields) {
      if (f.pending.empty()) continue;
      delta.appended.push_back(AppendedToRow{idOf(id), f.name, std::move(f.pending)});
      f.pending.clear();
    }
  }
  changed_.clear();  // the rows went out; their records need not stay
  pendingRemoved_.clear();
  pendingTouched_.clear();
  pendingGrown_.clear();
  lastPush_ = std::chrono::steady_clock::now();
  auto byIndex = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(delta.upserted.begin(), delta.upserted.end(), byIndex);
  std::sort(delta.upsertedRecords.begin(), delta.upsertedRecords.end(), byIndex);
  if (observer_.rowsAsText && !delta.upsertedRecords.empty()) {
    delta.writeRow = [row = rules_.row, rowText = rules_.rowText](const SharedRecord& record, std::string& out) {
      if (!record) out += "{}";
      else if (rowText) rowText(*record, out);
      else appendJson(out, row(*record));
    };
  }
  if (!delta.empty()) emit(delta);
}

void LiveList::emit(const ListDelta& delta) {
  std::weak_ptr<bool> alive = alive_;
  if (observer_.delta) observer_.delta(delta);
  if (alive.expired()) return;  // the observer unsubscribed
  if (observer_.next) observer_.next(rows());
}

}  // namespace zv::storage
