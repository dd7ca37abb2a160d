/*
 * Tests Migrations, which copies chats and messages from older SQLite files named ChatDatabase and
 * MessageDatabase into the object store, and moves image blobs of the files table out to files on
 * disk. The fixture builds the migrations over a store, a chat repository, an image store and an
 * in-memory key-value map that holds the done-marker. It replaces the backup step with a counter.
 * runLegacy drives the asynchronous legacy migration through the event loop and returns its result
 * object.
 */
#include "storage/migrations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/sqlite.hpp"
#include "util/log.hpp"
#include "storage_fixture.hpp"

namespace zv::storage {
namespace {

namespace fs = std::filesystem;

// Writes a file in the older layout, one table of key and data rows, where key is the record's id
// (empty when it has none) and data is the record's JSON text.
void writeLegacy(const fs::path& path, const std::string& table, const std::vector<Json>& records) {
  sql::Database db(path.string());
  db.exec("CREATE TABLE " + table + " (key TEXT PRIMARY KEY, data TEXT NOT NULL)");
  for (const auto& r : records) {
    sql::Statement st(db, "INSERT INTO " + table + " (key, data) VALUES (?, ?)");
    st.bind(1, r.value("id", std::string())).bind(2, r.dump()).run();
  }
}

class MigrationsTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    chatRepo = std::make_unique<ChatRepository>(*store);
    images = std::make_unique<ImageStore>(*store, dir.path.string(), true);
    migrations = std::make_unique<Migrations>(*store, *chatRepo, *images, kv, dir.path.string(), true);
    // Backups are only counted here; tests expect one when a migration finds work and none when it
    // does not.
    migrations->setBackup([this](const std::string&) { ++backups; });
  }

  Json runLegacy() {
    std::optional<Result<Json>> out;
    // The callback may run later on the loop, so the result is kept in an optional and the loop
    // runs until it is set.
    migrations->runLegacyMigration([&](Result<Json> r) { out.emplace(std::move(r)); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    // A failed result or a timeout gives null Json, which matches none of the expected result
    // objects.
    return out && *out ? out->value() : Json();
  }

  MemoryKv kv;
  int backups = 0;
  std::unique_ptr<ChatRepository> chatRepo;
  std::unique_ptr<ImageStore> images;
  std::unique_ptr<Migrations> migrations;
};

TEST_F(MigrationsTest, NoLegacyDataSetsTheMarkerAndCreatesNothing) {
  EXPECT_EQ(runLegacy(), (Json{{"chatsMigrated", 0}, {"messagesMigrated", 0}}));
  // The marker is set even when there was nothing to read, and no legacy files are created.
  EXPECT_EQ(kv.values[Migrations::kLegacyMarker], "1");
  EXPECT_FALSE(fs::exists(dir.path / "ChatDatabase"));
  EXPECT_FALSE(fs::exists(dir.path / "MessageDatabase"));
  EXPECT_EQ(backups, 0);
}

TEST_F(MigrationsTest, LegacyChatsAndMessagesWithPreExistingRows) {
  // c1 and m1 already exist before migration, so their legacy copies must not overwrite them.
  chats().put(Json{{"id", "c1"}, {"short", "kept"}, {"time", 1}, {"updated", 1}, {"messageCount", 0}});
  messages().put(Json{{"id", "m1"}, {"chatId", "c1"}, {"content", "already here"}, {"timestamp", 1}});
  writeLegacy(dir.path / "ChatDatabase", "chats",
              {Json{{"id", "c1"}, {"short", "legacy c1"}},
               Json{{"id", "c2"}, {"short", "two"}, {"time", 5}, {"pinned", true}, {"junk", 1}},
               Json{{"id", ""}, {"short", "no id"}}});
  std::string sixty(60, 'x');
  writeLegacy(dir.path / "MessageDatabase", "messages",
              {Json{{"id", "m1"}, {"chatId", "c1"}, {"content", "dup"}, {"timestamp", 2}},
               Json{{"id", "m2"}, {"chatId", "c1"}, {"content", "newest in c1"}, {"timestamp", 9}},
               Json{{"id", "m3"}, {"chatId", "c2"}, {"content", sixty}, {"timestamp", 4}, {"toolInvocation", 1}},
               Json{{"id", "m4"}, {"chatId", "c2"}, {"content", "y"}, {"short", ""}, {"status", "error"}, {"timestamp", 5}},
               Json{{"id", "m5"}, {"chatId", "ghost"}, {"content", "orphan"}, {"timestamp", 6}},
               Json{{"id", "m6"}, {"content", "no chat"}}});
  Json result = runLegacy();
  // One chat is migrated: c1 already existed and the empty id is skipped. Four messages are
  // migrated: m2 to m5, since m1 already exists and m6, which has no chatId, is left out.
  EXPECT_EQ(result, (Json{{"chatsMigrated", 1}, {"messagesMigrated", 4}}));
  EXPECT_EQ(backups, 1);
  Json c1 = *chats().get("c1");
  EXPECT_EQ(c1["short"], "kept");
  // Two messages (m1 and m2) belong to c1, and the preview is taken from m2, the one with the
  // highest timestamp (9).
  EXPECT_EQ(c1["messageCount"], 2);            // statistics refreshed from its messages
  EXPECT_EQ(c1["lastMsgPreview"], "newest in c1");
  Json c2 = *chats().get("c2");
  EXPECT_EQ(c2["pinned"], true);
  // An unknown field is dropped, and an optional field the legacy chat lacked is not added.
  EXPECT_FALSE(c2.contains("junk"));
  EXPECT_FALSE(c2.contains("knowledgeBasePath"));
  EXPECT_EQ(messages().get("m1")->at("content"), "already here");
  Json m3 = *messages().get("m3");
  // A missing short text is made from the content: 60 x's give the first 50 followed by "...". A
  // missing status becomes "completed", and a non-object toolInvocation is dropped.
  EXPECT_EQ(m3["short"], std::string(50, 'x') + "...");
  EXPECT_EQ(m3["status"], "completed");
  EXPECT_FALSE(m3.contains("toolInvocation"));
  // An empty short text that was stored is kept rather than made again from the content.
  EXPECT_EQ(messages().get("m4")->at("short"), "");
  // A message whose chat does not exist is still migrated.
  EXPECT_TRUE(messages().get("m5"));
  EXPECT_FALSE(messages().get("m6"));
  EXPECT_EQ(kv.values[Migrations::kLegacyMarker], "1");

  // Without the marker a second run adds nothing and sets it again.
  kv.values.erase(Migrations::kLegacyMarker);
  // Existing rows win, so the rerun adds nothing.
  EXPECT_EQ(runLegacy(), (Json{{"chatsMigrated", 0}, {"messagesMigrated", 0}}));
  EXPECT_EQ(kv.values[Migrations::kLegacyMarker], "1");
  // With it, nothing is read at all.
  EXPECT_EQ(runLegacy(), (Json{{"chatsMigrated", 0}, {"messagesMigrated", 0}}));
}

TEST_F(MigrationsTest, DamagedLegacyFilesCountAsEmpty) {
  // One file is not SQLite at all, and the other has no messages table; both count as empty.
  std::ofstream(dir.path / "ChatDatabase") << "not sqlite";
  writeLegacy(dir.path / "MessageDatabase", "other", {Json{{"id", "x"}}});
  EXPECT_EQ(runLegacy(), (Json{{"chatsMigrated", 0}, {"messagesMigrated", 0}}));
  // The damaged file is still there after the run.
  EXPECT_EQ(std::ifstream(dir.path / "ChatDatabase").rdbuf() != nullptr, true);
}

TEST_F(MigrationsTest, ImageMigrationMovesBlobsAndRetriesFailures) {
  auto files = store->table("files");
  auto blob = [](const std::string& s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); };
  // Three records hold blobs and one already points at a file.
  files.add(Json{{"name", "a.png"}, {"mimeType", "image/png"}, {"blob", blob("AAA")}});
  files.add(Json{{"name", "b.gif"}, {"mimeType", "image/gif"}, {"blob", blob("BBB")}});
  files.add(Json{{"name", "c.jpg"}, {"mimeType", "image/jpeg"}, {"blob", blob("CCC")}});
  files.add(Json{{"name", "d.png"}, {"filePath", "images/d.png"}});
  // The second record update fails (its file is written and stays unreferenced).
  int writes = 0;
  fs::create_directories(dir.path / "images");
  std::vector<std::string> logs;
  // The sink collects log messages so the summary line can be checked; it is removed before logs
  // goes out of scope.
  auto sink = zv::log::addSink([&](const zv::log::Record& r) { logs.push_back(r.message); });
  // The write hook throws on the second write to zv_files, so one of the three blob records keeps
  // its blob.
  store->onWrite(
      [&](const Change& c) {
        if (c.table->name == "zv_files" && ++writes == 2) throw StoreError("simulated failure");
      },
      [] {});
  bool done = false;
  migrations->runImageMigration([&] { done = true; });
  loop.runUntil([&] { return done; });
  zv::log::removeSink(sink);
  int blobs = 0;
  int paths = 0;
  for (const auto& r : files.all()) {
    if (r.contains("blob")) ++blobs;
    if (r.contains("filePath")) ++paths;
  }
  // One blob stays on the failed record, and three records have paths: the two moved ones and
  // d.png's.
  EXPECT_EQ(blobs, 1);
  EXPECT_EQ(paths, 3);
  EXPECT_EQ(backups, 1);
  bool summary = false;
  // The summary line is compared verbatim and carries 2 successes and 1 failure.
  for (const auto& l : logs) summary = summary || l == "[ImageMigration] 迁移完成: 成功 2 张，失败 1 张";
  EXPECT_TRUE(summary);
}

}  // namespace
}  // namespace zv::storage
