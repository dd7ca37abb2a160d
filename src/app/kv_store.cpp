/*
 * Mirrors the kv table in memory. The constructor creates the table when it is absent and loads
 * every row; get reads only the cache; set and clear write the database first, then update the
 * cache, then call their listeners.
 */
#include "app/kv_store.hpp"

#include "storage/sqlite.hpp"

namespace zv::app {

KvStore::KvStore(sql::Database& db) : db_(db) {
  db_.exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
  sql::Statement st(db_, "SELECT key, value FROM kv");
  while (st.step()) cache_.emplace(st.getText(0), st.getText(1));
}

std::optional<std::string> KvStore::get(std::string_view key) const {
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

bool KvStore::set(const std::string& key, const std::optional<std::string>& value) {
  auto it = cache_.find(key);
  if (value) {
    // Storing an unchanged value, or removing a key that is absent, writes nothing, notifies no
    // one and returns false.
    if (it != cache_.end() && it->second == *value) return false;
    sql::Statement st(db_, "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    st.bind(1, key).bind(2, *value).run();
    cache_[key] = *value;
  } else {
    if (it == cache_.end()) return false;
    sql::Statement st(db_, "DELETE FROM kv WHERE key = ?1");
    st.bind(1, key).run();
    cache_.erase(it);
  }
  for (auto& fn : listeners_) fn(key, value);
  return true;
}

void KvStore::clear() {
  // Notifies only the clear listeners; the per-key listeners are not called for the removed keys.
  db_.exec("DELETE FROM kv");
  cache_.clear();
  for (auto& fn : clearListeners_) fn();
}

}  // namespace zv::app
