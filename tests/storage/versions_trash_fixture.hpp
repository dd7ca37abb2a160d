#pragma once
// A whole storage subsystem over a temporary database, with small helpers that write
// chats and messages directly and read back what the live tables and the search see.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/database_file.hpp"
#include "storage/kv_access.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "storage_fixture.hpp"

namespace zv::storage::test {

class StorageServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    storage.reset();
    db.reset();
    db = openDatabaseFile(dir.path.string());
    storage = std::make_unique<StorageServices>(loop, *db, StoragePaths{dir.path.string(), dir.path.string()}, kv);
    ASSERT_TRUE(storage->open());
  }

  void addChat(const std::string& id, std::int64_t updated = 100) {
    storage->store.table(tables::chats)
        .put(Json{{"id", id}, {"short", ""}, {"time", 1}, {"updated", updated}, {"messageCount", 0}});
  }
  // A message written the way the repository writes one (statistics refreshed).
  void addMessage(const std::string& chatId, const std::string& id, const std::string& role, const Json& content,
                  std::int64_t ts, Json extra = Json::object()) {
    Json m{{"id", id}, {"chatId", chatId}, {"content", content}, {"role", role}, {"status", "completed"},
           {"timestamp", ts}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    storage->store.transaction([&] {
      storage->store.table(tables::messages).put(m);
      storage->chats.refreshStatsNow(chatId);
    });
  }
  std::vector<std::string> shownIds(const std::string& chatId) {
    std::vector<std::string> out;
    for (const auto& m : storage->store.table(tables::messages).toArray(
             Query::on("[chatId+timestamp]").between(Json::array({chatId, minKey()}), Json::array({chatId, maxKey()}))))
      out.push_back(m["id"].get<std::string>());
    return out;
  }
  Json chat(const std::string& id) { return storage->store.table(tables::chats).get(id).value_or(Json()); }
  Json message(const std::string& id) { return storage->store.table(tables::messages).get(id).value_or(Json()); }
  // Chat ids the search finds for a needle.
  std::vector<std::string> searchHits(const std::string& needle) {
    std::vector<std::string> out;
    Json found = storage->chatData.searchChats(needle);
    for (const auto& r : found["results"]) out.push_back(r["chat"]["id"].get<std::string>());
    return out;
  }

  TempDir dir;
  Loop loop;
  MemoryKv kv;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<StorageServices> storage;
};

}  // namespace zv::storage::test
