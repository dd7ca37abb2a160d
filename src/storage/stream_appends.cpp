/*
 * Streams text into message records without rewriting the whole record for every piece. Small
 * pieces go as rows into zv_stream_appends beside the message. The record's content and
 * thinkContent are rewritten, with those rows folded in, when the status changes, when nothing is
 * stored yet, or once the beside text reaches the stored size (or kStreamFoldFloor). live_ caches
 * each streaming message's current full record with its storedBytes and besideBytes, and a store
 * listener drops an entry when something else writes that message. recover folds every leftover
 * row into its message, takeAlong lets another update carry them, and forget drops them.
 */
#include "storage/stream_appends.hpp"

#include <algorithm>
#include <vector>

#include "storage/schema.hpp"
#include "storage/sqlite.hpp"

namespace zv::storage {

namespace {

// These are the only streamed fields; rows naming any other field are skipped on load.
constexpr const char* kFields[] = {"content", "thinkContent"};

std::string_view textOf(const Json& record, const char* field) {
  auto it = record.find(field);
  // A missing or non-string field reads as empty. The view points into the record, so it is only
  // valid until the record changes.
  return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

std::string& textFor(Json& record, const char* field) {
  Json& value = record[field];
  // A missing or non-string value is replaced with an empty string, so text can be appended to it.
  if (!value.is_string()) value = std::string();
  return value.get_ref<std::string&>();
}

const std::string& pieceText(const StreamedPiece& piece, const char* field) {
  // This compares pointers, not text, so field must be one of kFields' own entries, as every
  // caller passes.
  return field == kFields[0] ? piece.content : piece.thinkContent;
}

}  // namespace

StreamAppends::StreamAppends(ObjectStore& store) : store_(store) {
  // writing_ marks this class's own updates, so they do not evict the cache entry they refresh.
  // The second callback empties the whole cache, and append checks for that after its transaction.
  listener_ = store_.onWrite(
      [this](const Change& c) {
        if (writing_ || c.table->name != tables::messages) return;
        if (c.cleared) {
          // Every message went: so does the text beside them (inside the clearing transaction).
          live_.clear();
          if (tableReady_) store_.db().exec("DELETE FROM zv_stream_appends");
          return;
        }
        if (live_.empty() || !c.key.is_string()) return;
        // Someone else wrote the message: it is read again (with its rows) at the next piece.
        live_.erase(c.key.get<std::string>());
      },
      [this] { live_.clear(); });
}

// The listener captures this, so it is removed before the object goes.
StreamAppends::~StreamAppends() { store_.removeListener(listener_); }

// The table is created lazily, on the first append or recover. The insert statement is prepared
// only after the table exists.
void StreamAppends::ensureTable() {
  if (tableReady_) return;
  store_.check();
  store_.db().exec(
      "CREATE TABLE IF NOT EXISTS zv_stream_appends (seq INTEGER PRIMARY KEY, message TEXT NOT NULL, "
      "field TEXT NOT NULL, start INTEGER NOT NULL, text TEXT NOT NULL)");
  insert_ = std::make_unique<sql::Statement>(
      store_.db(), "INSERT INTO zv_stream_appends (message, field, start, text) VALUES (?, ?, ?, ?)");
  tableReady_ = true;
}

std::optional<StreamAppends::Live> StreamAppends::load(const std::string& id) {
  auto stored = store_.table(tables::messages).get(id);
  if (!stored) return std::nullopt;
  Live l;
  l.record = std::make_shared<Json>(std::move(*stored));
  // storedBytes counts only the text in the record itself, before any rows are added.
  for (const char* f : kFields) l.storedBytes += textOf(*l.record, f).size();
  // Rows are read in seq order, so pieces join in the order they were inserted.
  sql::Statement rows(store_.db(), "SELECT field, start, text FROM zv_stream_appends WHERE message = ? ORDER BY seq");
  rows.bind(1, id);
  while (rows.step()) {
    std::string field = rows.getText(0);
    auto known = std::find_if(std::begin(kFields), std::end(kFields), [&](const char* f) { return field == f; });
    if (known == std::end(kFields)) continue;
    std::string& target = textFor(*l.record, *known);
    std::string text = rows.getText(2);
    // A row that starts anywhere but at the end was taken along by a later rewrite.
    if (rows.getInt(1) != static_cast<std::int64_t>(target.size())) continue;
    // Example: with 10 bytes stored, rows (start 10, 5 bytes) and (start 15, 3 bytes) rebuild 18
    // bytes, while a further row at start 10 is skipped.
    target += text;
    l.besideBytes += text.size();
  }
  return l;
}

void StreamAppends::deleteRows(const std::string& id) {
  sql::Statement st(store_.db(), "DELETE FROM zv_stream_appends WHERE message = ?");
  st.bind(1, id);
  st.run();
}

// Returns how many messages were rewritten. The cache is cleared first because the rewrites
// supersede any record it holds.
std::size_t StreamAppends::recover(const Table::AfterUpdate& refresh) {
  ensureTable();
  std::vector<std::string> ids;
  {
    sql::Statement st(store_.db(), "SELECT DISTINCT message FROM zv_stream_appends");
    while (st.step()) ids.push_back(st.getText(0));
  }
  if (ids.empty()) return 0;
  std::size_t restored = 0;
  live_.clear();
  store_.transaction([&] {
    for (const auto& id : ids) {
      auto l = load(id);
      // A message that is gone, or whose rows were all skipped, is not rewritten. Its rows still
      // go in the table wipe below, inside the same transaction.
      if (!l || l->besideBytes == 0) continue;
      Json changes = Json::object();
      for (const char* f : kFields) {
        if (l->record->contains(f)) changes[f] = (*l->record)[f];
      }
      // writing_ is reset on a throw too, so a failed update does not leave the listener ignoring
      // later writes.
      writing_ = true;
      try {
        store_.table(tables::messages).updateReturning(Json(id), std::move(changes), refresh);
      } catch (...) {
        writing_ = false;
        throw;
      }
      writing_ = false;
      ++restored;
    }
    store_.db().exec("DELETE FROM zv_stream_appends");
  });
  return restored;
}

// Returns false when the message does not exist or its update stored nothing.
bool StreamAppends::append(const std::string& id, const StreamedPiece& piece, const Table::AfterUpdate& refresh) {
  ensureTable();
  auto it = live_.find(id);
  if (it == live_.end()) {
    auto loaded = load(id);
    if (!loaded) return false;
    it = live_.emplace(id, std::move(*loaded)).first;
  }
  Live& l = it->second;
  Json& record = *l.record;
  std::size_t added = piece.content.size() + piece.thinkContent.size();
  bool statusChanges = !piece.status.empty() && textOf(record, "status") != piece.status;
  // Example: with 4000 bytes stored and 3900 beside, a 200-byte piece reaches 4100 >= 4000 and
  // causes a rewrite when kStreamFoldFloor is at most 4000.
  bool rewrite =
      statusChanges || l.storedBytes == 0 || l.besideBytes + added >= std::max(l.storedBytes, kStreamFoldFloor);

  if (rewrite) {
    Json changes = Json::object();
    for (const char* f : kFields) {
      const std::string& add = pieceText(piece, f);
      // A field that is absent and gets no new text stays absent. Otherwise the full text, cached
      // plus added, is written.
      if (add.empty() && !record.contains(f)) continue;
      std::string text(textOf(record, f));
      text += add;
      changes[f] = std::move(text);
    }
    if (!piece.status.empty()) changes["status"] = piece.status;
    bool stored = false;
    writing_ = true;
    try {
      // The update and the row delete share one transaction, so the folded text never sits both in
      // the record and beside it.
      store_.transaction([&] {
        stored = store_.table(tables::messages).updateReturning(Json(id), std::move(changes), refresh).has_value();
        deleteRows(id);
      });
    } catch (...) {
      writing_ = false;
      throw;
    }
    writing_ = false;
    // live_ is looked up again because the listener's clear callback may have emptied it during
    // the transaction.
    it = live_.find(id);
    if (it == live_.end()) return stored;  // a rollback elsewhere dropped what we knew
    if (!stored) {
      live_.erase(it);
      return false;
    }
  } else {
    auto insertPieces = [&] {
      for (const char* f : kFields) {
        const std::string& add = pieceText(piece, f);
        if (add.empty()) continue;
        // start is the field's cached length before this piece, which load checks each row
        // against.
        insert_->bindUnowned(1, id).bindUnowned(2, f).bind(3, static_cast<std::int64_t>(textOf(record, f).size()));
        insert_->bindUnowned(4, add);
        insert_->runAndReset();
      }
    };
    // One row is one statement, atomic by itself: no transaction around it.
    if (piece.content.empty() || piece.thinkContent.empty()) {
      store_.check();
      insertPieces();
    } else {
      store_.transaction(insertPieces);
    }
  }

  // What was stored, now in the message windows see.
  Live& now = it->second;
  std::vector<AppendedText> appended;
  for (const char* f : kFields) {
    const std::string& add = pieceText(piece, f);
    if (add.empty()) continue;
    std::string& text = textFor(*now.record, f);
    // A freshly loaded entry or a rewrite sends no appended pieces. Each offset is the text's
    // length before the piece.
    if (!rewrite && !now.fresh) appended.push_back(AppendedText{f, text.size(), add});
    text += add;
  }
  if (statusChanges) (*now.record)["status"] = piece.status;
  if (rewrite) {
    // After a rewrite everything is stored, because the beside rows were deleted in the same
    // transaction.
    now.storedBytes += now.besideBytes + added;
    now.besideBytes = 0;
  } else {
    // The pieces now live only as rows, so besideBytes grows toward the next fold.
    now.besideBytes += added;
    // Windows that saw the message's previous form need only the added text.
    store_.announce(tables::messages, Json(id), now.record, std::move(appended));
  }
  now.fresh = false;
  return true;
}

// Adds the cached full text to another update's changes, then drops the cache entry and the rows.
// Fields the caller already set win over the cached text.
void StreamAppends::takeAlong(const std::string& id, Json& changes) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  const Json& record = *it->second.record;
  // With no beside text, the stored record already holds everything, so the changes are left as
  // they are.
  if (it->second.besideBytes > 0) {
    for (const char* f : kFields) {
      if (!changes.contains(f) && record.contains(f)) changes[f] = record[f];
    }
  }
  live_.erase(it);
  deleteRows(id);
}

void StreamAppends::forget(const std::string& id) {
  live_.erase(id);
  // Before the table exists there are no rows to delete.
  if (!tableReady_) return;
  deleteRows(id);
}

}  // namespace zv::storage
