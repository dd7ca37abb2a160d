/*
 * Tests the two-step restore. stageRestore unpacks and checks a backup archive into a pending
 * folder inside the data directory. applyPendingRestore later swaps that folder into place and
 * removes it. Made builds a seeded data directory and its archive, and DataDir reopens a directory
 * to count rows and find image files. Damaged or foreign archives must throw RestoreError carrying
 * a key, and must leave behind neither a pending folder nor a changed database. A staging without
 * its ready mark is discarded, while one cut off in the middle of the swap is finished.
 */
#include "backup/restore_stage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backup/backup_archive.hpp"
#include "backup_fixture.hpp"
#include "storage/schema.hpp"

namespace zv::backup {
namespace {

namespace fs = std::filesystem;
using test::DataDir;
using test::TempDir;

// Reads the whole file as raw bytes; if the file cannot be opened the stream yields nothing and
// the result is an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data directory with `chats` chats and its backup archive.
struct Made {
  TempDir tmp;
  // Declared after tmp, so members initialize in that order and tmp.path already exists when the
  // archive path is built from it.
  fs::path archive = tmp.path / "b.tar.gz";
  explicit Made(int chats = 3, int perChat = 4) {
    // source is destroyed when the constructor returns, after backupDataDir has read it; only the
    // archive and the copied files stay on in tmp.
    DataDir source(tmp.path / "source");
    source.seed(chats, perChat);
    // Taken while the program's own connection is open, as in a running program.
    backupDataDir(source.dir, tmp.path, "{}", archive);
  }
};

TEST(RestoreStage, BackupRestoresIntoAFreshDataDirectory) {
  Made made;
  fs::path target = made.tmp.path / "fresh";
  fs::create_directories(target);
  // Staging alone must not touch the target's data: it only fills the pending folder that
  // restorePending reports.
  stageRestore(made.archive, target);
  EXPECT_TRUE(restorePending(target));
  // Returns true only when a staged restore was actually applied, and applying removes the pending
  // folder, so the second call has nothing to do and returns false.
  ASSERT_TRUE(applyPendingRestore(target));
  EXPECT_FALSE(fs::exists(target / kRestorePending));
  EXPECT_FALSE(applyPendingRestore(target));  // done once

  DataDir restored(target);
  EXPECT_EQ(restored.count("zv_chats"), 3u);
  // Made's defaults give 3 chats with 4 messages each, which makes 12 messages.
  EXPECT_EQ(restored.count("zv_messages"), 12u);
  auto images = restored.storage->store.table("zv_files").all();
  ASSERT_EQ(images.size(), 3u);
  for (const auto& image : images) {
    auto path = restored.storage->images.data.getImageFilePath(image["id"].get<std::int64_t>());
    ASSERT_TRUE(path) << image.dump();
    // Only the first 16 bytes are compared, against image 0's bytes, so every restored image is
    // expected to start with the same leading bytes.
    EXPECT_EQ(readFile(*path).substr(0, 16), DataDir::imageBytes(0).substr(0, 16));
  }
}

TEST(RestoreStage, RestoreReplacesDataAndImages) {
  // The archive holds 2 chats with 2 messages each, while the target is first seeded with 5 chats
  // of 1, so the counts afterwards show which data won.
  Made made(2, 2);
  fs::path target = made.tmp.path / "existing";
  {
    // The scope closes this DataDir, and with it the database, before the restore runs on the same
    // directory.
    DataDir current(target);
    current.seed(5, 1);
  }
  fs::create_directories(target / "images");
  // A file that exists only in the target and not in the archive must be gone afterwards, which
  // shows the images folder is replaced rather than merged.
  std::ofstream(target / "images" / "stray.png") << "old";
  stageRestore(made.archive, target);
  ASSERT_TRUE(applyPendingRestore(target));
  EXPECT_FALSE(fs::exists(target / "images" / "stray.png"));
  DataDir restored(target);
  EXPECT_EQ(restored.count("zv_chats"), 2u);
  EXPECT_EQ(restored.count("zv_messages"), 4u);
}

// Anything wrong with the download: nothing is staged and the data stays as it was.
TEST(RestoreStage, DamagedArchivesChangeNothing) {
  Made made;
  std::string whole = readFile(made.archive);
  struct Case {
    const char* what;
    std::string bytes;
    const char* key;
  };
  std::vector<Case> cases = {
      {"cut in the middle", whole.substr(0, whole.size() / 2), "backup.error.corrupt"},
      {"last bytes missing", whole.substr(0, whole.size() - 20), "backup.error.corrupt"},
      {"not an archive", "just some text", "backup.error.corrupt"},
      {"empty", "", "backup.error.corrupt"},
  };
  for (const auto& c : cases) {
    // Each case gets its own fresh directory, so nothing left behind by one case can mask a
    // failure in the next.
    TempDir target;
    {
      DataDir current(target.path);
      current.seed(1, 1);
    }
    // The database bytes are taken before staging and compared afterwards; equal bytes show the
    // refused archive wrote nothing into the live data.
    std::string before = readFile(target.path / "zentrova.db");
    fs::path bad = target.path / "bad.tar.gz";
    std::ofstream(bad, std::ios::binary) << c.bytes;
    try {
      stageRestore(bad, target.path);
      // Reached only when stageRestore returns without throwing, which counts as wrongly accepting
      // the archive.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const RestoreError& e) {
      EXPECT_EQ(e.key, c.key) << c.what << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(target.path / kRestorePending)) << c.what;
    EXPECT_FALSE(applyPendingRestore(target.path)) << c.what;
    EXPECT_EQ(readFile(target.path / "zentrova.db"), before) << c.what;
  }
}

// Archives that are well formed but hold the wrong database.
TEST(RestoreStage, ChecksTheDatabaseInside) {
  // Each case writes a database file, packs it with writeBackupArchive and expects staging to
  // refuse it with the given key.
  struct Case {
    const char* what;
    std::function<void(const fs::path& db)> make;
    const char* key;
  };
  std::vector<Case> cases = {
      {"not SQLite", [](const fs::path& db) { std::ofstream(db) << std::string(8192, 'z'); }, "backup.error.corrupt"},
      {"another program's database",
       [](const fs::path& db) { sql::Database(db.string()).exec("CREATE TABLE notes (x); PRAGMA user_version=3"); },
       "backup.error.corrupt"},
      {"a newer version",
       [](const fs::path& db) {
         sql::Database d(db.string());
         // The tables carry the program's names, so the only fault left is the version one above
         // kSchemaVersion, which must give newerVersion rather than corrupt.
         d.exec("CREATE TABLE zv_chats (x); CREATE TABLE zv_messages (y)");
         d.setUserVersion(storage::kSchemaVersion + 1);
       },
       "backup.error.newerVersion"},
      {"a damaged page",
       [](const fs::path& db) {
         {
           sql::Database d(db.string());
           // DELETE journal mode keeps every committed page in the database file itself, with no
           // separate log file, so the later overwrite hits real data.
           d.exec("PRAGMA journal_mode=DELETE; CREATE TABLE zv_chats (x); CREATE TABLE zv_messages (y);"
                  "CREATE INDEX i ON zv_messages (y); PRAGMA user_version=10");
           d.exec("BEGIN");
           // 400 rows of 200 bytes, about 80,000 bytes, spread over enough pages that the file's
           // middle lies well past the header and schema pages.
           for (int i = 0; i < 400; ++i) d.exec("INSERT INTO zv_messages VALUES ('" + std::string(200, 'a' + i % 20) + "')");
           d.exec("COMMIT");
         }
         // Scribble over the middle of the file, past the header and schema pages.
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites 4096 bytes of a fixed value starting halfway into the file, so the file
         // still opens but a check of its pages finds the damage.
         f.seekp(static_cast<std::streamoff>(fs::file_size(db) / 2));
         f << std::string(4096, '\x5a');
       },
       "backup.error.corrupt"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path db = tmp.path / "made.db";
    c.make(db);
    fs::path archive = tmp.path / "a.tar.gz";
    // tmp/no-images is never created here, so the archive carries the database without any images.
    writeBackupArchive(db, tmp.path / "no-images", "{}", archive);
    fs::path target = tmp.path / "target";
    fs::create_directories(target);
    try {
      stageRestore(archive, target);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const RestoreError& e) {
      EXPECT_EQ(e.key, c.key) << c.what << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(target / kRestorePending)) << c.what;
  }
}

TEST(RestoreStage, AnUnfinishedStagingIsThrownAwayAndACutSwapIsFinished) {
  Made made(2, 2);
  fs::path target = made.tmp.path / "t";
  // A pending folder holding a half-written database but no ready mark, as left by staging that
  // was cut off.
  fs::create_directories(target / kRestorePending);
  std::ofstream(target / kRestorePending / "zentrova.db") << "half written";
  // Without the ready mark the folder is deleted, not applied.
  EXPECT_FALSE(applyPendingRestore(target));  // no ready mark: never applied
  EXPECT_FALSE(fs::exists(target / kRestorePending));

  // A crash after the database moved but before the images did.
  stageRestore(made.archive, target);
  // Moving the database by hand reproduces a swap that stopped between the database and the
  // images; applying must still move the images in, so the counts match Made(2, 2).
  fs::rename(target / kRestorePending / "zentrova.db", target / "zentrova.db");
  ASSERT_TRUE(applyPendingRestore(target));
  EXPECT_EQ(fs::exists(target / "images"), true);
  DataDir restored(target);
  EXPECT_EQ(restored.count("zv_chats"), 2u);
  EXPECT_EQ(restored.storage->store.table("zv_files").all().size(), 2u);
}

}  // namespace
}  // namespace zv::backup
