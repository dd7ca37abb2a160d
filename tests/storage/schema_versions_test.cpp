/*
 * Opens databases in a range of starting states and checks the versioned schema. A fresh file gets
 * thirteen empty zv_ tables at version 10. Older versions are upgraded step by step, with one
 * backup first and their records preserved. A newer, foreign, damaged or half-upgraded file is
 * refused and left as found. openAt joins openDatabaseFile and an ObjectStore whose backup hook
 * also counts backups, so each test can check how many were taken. seedOldDatabase writes rows
 * straight into the stored columns at a chosen version. Later upgrades must therefore read those
 * rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/database_file.hpp"
#include "storage/schema.hpp"
#include "storage_fixture.hpp"

namespace zv::storage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> tableNames(sql::Database& db) {
  std::vector<std::string> out;
  // The underscore is escaped because LIKE treats it as a wildcard. The zv_search tables are left
  // out of the count.
  sql::Statement st(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name LIKE 'zv\\_%' ESCAPE '\\' "
                        "AND name NOT LIKE 'zv\\_search%' ESCAPE '\\' ORDER BY name");
  while (st.step()) out.push_back(st.getText(0));
  return out;
}

struct Opened {
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<ObjectStore> store;
  int backups = 0;
};

Opened openAt(const TempDir& dir, Loop& loop) {
  Opened o;
  o.db = openDatabaseFile(dir.path.string());
  auto* raw = o.db.get();
  auto* counter = &o.backups;
  ObjectStore::Options options;
  // Each backup the store asks for is made with backupDatabase and counted.
  options.backup = [raw, counter](const std::string& reason) {
    backupDatabase(*raw, reason);
    ++*counter;
  };
  o.store = std::make_unique<ObjectStore>(loop, *o.db, zentrovaSchema(), options);
  o.store->open();
  return o;
}

// A table the application already keeps, kv, survives and is not counted, because it lacks the zv_
// prefix. A fresh file reports found version 0 and takes no backup.
TEST(SchemaVersions, FreshDatabaseHasThirteenEmptyTablesAtVersionTen) {
  TempDir dir;
  Loop loop;
  {
    // The key-value table of the application may already be there.
    sql::Database db((dir.path / kDatabaseFileName).string());
    db.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT)");
    db.exec("INSERT INTO kv VALUES ('a', 'b')");
  }
  auto o = openAt(dir, loop);
  ASSERT_FALSE(o.store->openError()) << o.store->openError()->message;
  EXPECT_EQ(o.db->userVersion(), 10);
  EXPECT_EQ(o.store->foundVersion(), 0);
  EXPECT_EQ(tableNames(*o.db).size(), 13u);
  for (const auto& t : o.store->schema().tables) EXPECT_EQ(o.store->table(t.name).count(), 0u) << t.name;
  EXPECT_EQ(o.backups, 0);
  sql::Statement kv(*o.db, "SELECT value FROM kv WHERE key = 'a'");
  ASSERT_TRUE(kv.step());
  EXPECT_EQ(kv.getText(0), "b");
}

// Builds a database as an older version left it, with a few records.
void seedOldDatabase(const fs::path& path, int version) {
  sql::Database db(path.string());
  // Rows are inserted as primary key, JSON data and x_ index columns. The indexed chat and file
  // columns are filled only when seeding at versions 7 and 9 or above.
  ObjectStore::createAtVersion(db, zentrovaSchema(), version);
  db.exec(R"(INSERT INTO zv_chats (pk, data, x_updated, x_time) VALUES
             ('c1', '{"id":"c1","short":"old","time":1,"updated":2,"knowledgeBasePath":"/kb"}', 2, 1))");
  db.exec(R"(INSERT INTO zv_messages (pk, data, x_chatId, x_timestamp) VALUES
             ('m1', '{"id":"m1","chatId":"c1","content":"hi","timestamp":5}', 'c1', 5))");
  if (version >= 7) db.exec("UPDATE zv_chats SET x_knowledgeBasePath = '/kb'");
  db.exec(R"(INSERT INTO zv_files (pk, data, x_name) VALUES (1, '{"name":"a.png","filePath":"images/a.png","id":1}', 'a.png'))");
  if (version >= 9) db.exec("UPDATE zv_files SET x_filePath = 'images/a.png'");
}

TEST(SchemaVersions, OlderDatabasesAreUpgradedStepByStep) {
  struct Case {
    int from;
    bool seedsSearchWeb;
  };
  // Upgrades from versions 1 and 5 add a disabled searchWeb tool. Starting at 6 or later adds
  // none.
  for (Case c : {Case{1, true}, Case{5, true}, Case{6, false}, Case{8, false}, Case{9, false}}) {
    SCOPED_TRACE("from version " + std::to_string(c.from));
    TempDir dir;
    Loop loop;
    seedOldDatabase(dir.path / kDatabaseFileName, c.from);
    auto o = openAt(dir, loop);
    ASSERT_FALSE(o.store->openError()) << o.store->openError()->message;
    EXPECT_EQ(o.db->userVersion(), 10);
    EXPECT_EQ(o.store->foundVersion(), c.from);
    EXPECT_EQ(tableNames(*o.db).size(), 13u);
    // Exactly one backup is taken before the upgrade, whatever the number of steps.
    EXPECT_EQ(o.backups, 1);
    auto tools = o.store->table("tools").all();
    if (c.seedsSearchWeb) {
      ASSERT_EQ(tools.size(), 1u);
      EXPECT_EQ(tools[0]["id"], "searchWeb");
      EXPECT_EQ(tools[0]["name"], "Web Search");
      EXPECT_EQ(tools[0]["enabled"], false);
      EXPECT_EQ(tools[0]["description"], "使用 Tavily 实时检索网页信息并返回带引用的摘要");
      EXPECT_TRUE(tools[0]["updatedAt"].is_number_integer());
    } else {
      EXPECT_TRUE(tools.empty());
    }
    // Existing records are untouched and the indexes added later see them.
    EXPECT_EQ(o.store->table("chats").get("c1")->dump(),
              R"({"id":"c1","short":"old","time":1,"updated":2,"knowledgeBasePath":"/kb"})");
    EXPECT_EQ(o.store->table("messages").get("m1")->at("content"), "hi");
    // These lookups find the seeded rows even where seeding left their index columns empty.
    EXPECT_EQ(o.store->table("chats").count(Query::on("knowledgeBasePath").equals("/kb")), 1u);
    EXPECT_EQ(o.store->table("files").count(Query::on("filePath").equals("images/a.png")), 1u);
    // New file ids continue after the seeded id 1.
    EXPECT_EQ(o.store->table("files").add(Json{{"name", "b"}}), 2);
  }
}

// Version 11 is beyond what this schema knows. The open fails, reads and writes throw, and the
// stored version stays 11.
TEST(SchemaVersions, NewerDatabaseIsRefusedAndLeftAlone) {
  TempDir dir;
  Loop loop;
  {
    sql::Database db((dir.path / kDatabaseFileName).string());
    ObjectStore::createAtVersion(db, zentrovaSchema(), 10);
    db.setUserVersion(11);
  }
  auto o = openAt(dir, loop);
  ASSERT_TRUE(o.store->openError());
  EXPECT_NE(o.store->openError()->message.find("version 11"), std::string::npos);
  EXPECT_THROW(o.store->table("chats").get("x"), StoreError);
  EXPECT_THROW(o.store->table("chats").put(Json{{"id", "x"}}), StoreError);
  EXPECT_EQ(o.db->userVersion(), 11);
}

// Version 6 finds zv_tools already there, so the upgrade fails. The version stays at 5, every
// later call throws the same open error, and the old rows remain.
TEST(SchemaVersions, FailedUpgradeRollsBackAndEveryOperationFails) {
  TempDir dir;
  Loop loop;
  seedOldDatabase(dir.path / kDatabaseFileName, 5);
  {
    // Something already occupies a table name that version 6 creates.
    sql::Database db((dir.path / kDatabaseFileName).string());
    db.exec("CREATE TABLE zv_tools (x)");
  }
  auto o = openAt(dir, loop);
  ASSERT_TRUE(o.store->openError());
  std::string error = o.store->openError()->message;
  EXPECT_EQ(o.db->userVersion(), 5);
  try {
    o.store->table("messages").get("m1");
    FAIL() << "read after a failed upgrade succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), error);
  }
  sql::Statement st(*o.db, "SELECT count(*) FROM zv_messages");
  st.step();
  EXPECT_EQ(st.getInt(0), 1);
}

TEST(SchemaVersions, ForeignAndDamagedFilesAreRefusedUntouched) {
  {
    TempDir dir;
    Loop loop;
    {
      sql::Database db((dir.path / kDatabaseFileName).string());
      db.exec("CREATE TABLE users (name TEXT)");
    }
    auto o = openAt(dir, loop);
    ASSERT_TRUE(o.store->openError());
    EXPECT_NE(o.store->openError()->message.find("another program"), std::string::npos);
    // A database holding other tables gets no zv_ tables created in it.
    EXPECT_TRUE(tableNames(*o.db).empty());
  }
  {
    TempDir dir;
    auto path = dir.path / kDatabaseFileName;
    std::string garbage = "this is a text file, not a database\n";
    std::ofstream(path) << garbage;
    try {
      openDatabaseFile(dir.path.string());
      FAIL() << "a text file was opened as the database";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("left untouched"), std::string::npos);
    }
    std::ifstream in(path);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, garbage);
    // A file that is not a database is left byte for byte, and no WAL file is created beside it.
    EXPECT_FALSE(fs::exists(dir.path / "zentrova.db-wal"));
  }
}

TEST(SchemaVersions, BackupsAreCompleteAndOnlyTheNewestAreKept) {
  TempDir dir;
  Loop loop;
  seedOldDatabase(dir.path / kDatabaseFileName, 5);
  sql::Database db((dir.path / kDatabaseFileName).string());
  std::string last;
  // Each call keeps at most 3 backups, so five calls leave exactly three files. last names the
  // newest.
  for (int i = 0; i < 5; ++i) last = backupDatabase(db, "test", 3);
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    if (e.path().filename().string().rfind("zentrova-backup-", 0) == 0) ++count;
  }
  EXPECT_EQ(count, 3);
  sql::Database copy(last, false, true);
  sql::Statement st(copy, "SELECT data FROM zv_chats WHERE pk = 'c1'");
  ASSERT_TRUE(st.step());
  EXPECT_NE(st.getText(0).find("old"), std::string::npos);
  // The copy carries the source's data and its version 5.
  EXPECT_EQ(copy.userVersion(), 5);
}

}  // namespace
}  // namespace zv::storage
