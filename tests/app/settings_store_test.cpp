/*
 * Checks how SettingsStore loads, validates, saves and publishes the settings record kept under
 * kSettingsKey in a SQLite-backed KvStore, with the summary API key sealed through SecretStore.
 * Each test gets its own folder with a database, key-value store and secret store. reopen()
 * rebuilds them over the same files, so a later store sees only what earlier ones saved. stored()
 * reads the raw saved JSON, which separates what reached disk from what the store holds in memory.
 */
#include "app/settings_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/kv_store.hpp"
#include "storage/sqlite.hpp"
#include "util/secret_store.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

struct SettingsStoreTest : ::testing::Test {
  // The folder name joins the process id and the running test's name, so parallel test processes
  // and separate tests never share a database file.
  fs::path dir = fs::temp_directory_path() / ("zv-settings-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<KvStore> kv;
  std::unique_ptr<SecretStore> secrets;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    reopen();
  }
  void TearDown() override { fs::remove_all(dir); }
  void reopen() {
    // kv is built over *db, so it is dropped before db is replaced rather than left pointing at
    // the old database.
    kv.reset();
    db = std::make_unique<sql::Database>((dir / "zentrova.db").string());
    kv = std::make_unique<KvStore>(*db);
    secrets = std::make_unique<SecretStore>(dir.string(), false);
  }
  // Dereferences both the saved value and the parse result, so call it only once a record has been
  // written under kSettingsKey.
  Json stored() { return *parseJson(*kv->get(kSettingsKey)); }
};

TEST_F(SettingsStoreTest, FirstStartWritesExactlyTheDefaultRecordInOrder) {
  // The same user-agent string goes to defaultSettings below, so both sides build the same record.
  SettingsStore store(*kv, *secrets, "X11; Linux");
  Json record = stored();
  ASSERT_EQ(record.size(), 29u);
  EXPECT_EQ(record, defaultSettings("X11; Linux"));
  // The first and last keys pin the order in which the record was written, beyond its content.
  EXPECT_EQ(record.begin().key(), "currentModel");
  EXPECT_EQ((--record.end()).key(), "webReaderUrl");
}

TEST_F(SettingsStoreTest, StoredRecordMergesOverDefaults) {
  // Saved before the store starts: one known key changed, one key null, one key the defaults do
  // not know.
  kv->set(std::string(kSettingsKey), R"({"theme":"dark","summaryBaseURL":null,"custom":1})");
  SettingsStore store(*kv, *secrets, "");
  EXPECT_EQ(store.record()["theme"], "dark");
  EXPECT_EQ(store.record()["showTokenUsage"], true);  // absent -> default
  EXPECT_TRUE(store.record()["summaryApiKey"].is_null());
  EXPECT_EQ(store.record()["custom"], 1);  // unknown keys remain
  // Loading does not write the merged record back.
  EXPECT_EQ(*kv->get(kSettingsKey), R"({"theme":"dark","summaryBaseURL":null,"custom":1})");
}

TEST_F(SettingsStoreTest, WritingTheSameValueWritesNothing) {
  SettingsStore store(*kv, *secrets, "");
  int writes = 0;
  // The listener sits on the KvStore, so it counts real writes to storage rather than
  // SettingsStore notifications.
  kv->onChange([&](const std::string&, const std::optional<std::string>&) { ++writes; });
  // The default theme is "system", so setting it again succeeds without a write.
  EXPECT_TRUE(store.set("theme", "system").success);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(store.set("theme", "dark").success);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(stored()["theme"], "dark");
}

// A change that could not be stored (a full disk, a read-only file system) answers
// failure, keeps the old value and tells no window; once the store takes writes again
// the same change goes through.
TEST_F(SettingsStoreTest, AChangeThatWasNotStoredFailsAndNotifiesNobody) {
  SettingsStore store(*kv, *secrets, "");
  int notified = 0;
  store.onChange([&](const Json&) { ++notified; });
  db->exec("PRAGMA query_only = 1");  // every write now fails as on a read-only file system
  auto result = store.set("theme", "dark");
  EXPECT_FALSE(result.success);
  // The actual error text is streamed out when it lacks "not saved".
  EXPECT_NE(result.error.find("not saved"), std::string::npos) << result.error;
  EXPECT_EQ(notified, 0);
  // Both the full and the public record keep the old value, so memory may change only after the
  // write succeeds.
  EXPECT_EQ(store.record()["theme"], "system");
  EXPECT_EQ(store.publicRecord()["theme"], "system");
  db->exec("PRAGMA query_only = 0");
  // The same change, retried once writes work again, notifies exactly once.
  EXPECT_TRUE(store.set("theme", "dark").success);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(stored()["theme"], "dark");
}

TEST_F(SettingsStoreTest, RejectsUnknownKeysAndWrongTypes) {
  SettingsStore store(*kv, *secrets, "");
  // Each case names a key, a value and whether set() must accept it. All cases run in order
  // against one store, so the checks after the loop see every accepted value.
  struct Case {
    const char* key;
    Json value;
    bool ok;
  } cases[] = {
      {"theme", "blue", false},
      {"theme", "light", true},
      {"showTokenUsage", "yes", false},
      {"defaultModelTemperature", 0.7, true},
      {"defaultModelTemperature", nullptr, true},
      {"defaultModelTemperature", "hot", false},
      {"messageScrollBehavior", "top", true},
      {"hardwareAcceleration", "off", true},  // kept out of the default record, still settable
      {"hardwareAcceleration", "fast", false},
      {"hardwareAcceleration", true, false},
      {"nope", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.set(c.key, c.value).success, c.ok) << c.key << " " << c.value.dump();
  }
  // Of the accepted themes only the last ("light") remains; rejected values leave the record as it
  // was.
  EXPECT_EQ(store.record()["theme"], "light");
  EXPECT_EQ(store.record()["hardwareAcceleration"], "off");
}

TEST_F(SettingsStoreTest, SummaryApiKeyIsNeverStoredInClearText) {
  {
    SettingsStore store(*kv, *secrets, "");
    ASSERT_TRUE(store.set("summaryApiKey", "sk-test-123456789").success);
    EXPECT_EQ(store.publicRecord()["summaryApiKey"], kMaskedSecret);
  }
  // Every saved value is scanned for the clear key, not only the settings record.
  for (const auto& [key, value] : kv->all()) EXPECT_EQ(value.find("sk-test-123456789"), std::string::npos) << key;
  EXPECT_TRUE(stored()["summaryApiKey"].is_null());
  // A new store over the same files recovers the clear key, so it was saved in a sealed form that
  // SecretStore can reveal.
  reopen();
  SettingsStore again(*kv, *secrets, "");
  EXPECT_EQ(again.record()["summaryApiKey"], "sk-test-123456789");
}

TEST_F(SettingsStoreTest, ClearTextKeyFromOlderDataIsMovedToProtectedForm) {
  kv->set(std::string(kSettingsKey), R"({"summaryApiKey":"sk-old-abcdefgh"})");
  SettingsStore store(*kv, *secrets, "");
  EXPECT_EQ(store.record()["summaryApiKey"], "sk-old-abcdefgh");
  // Unlike the plain merge in the earlier test, this migration rewrites the saved record and moves
  // the key under kSummaryApiKeyKey.
  EXPECT_TRUE(stored()["summaryApiKey"].is_null());
  EXPECT_TRUE(SecretStore::looksProtected(*kv->get(kSummaryApiKeyKey)));
}

TEST_F(SettingsStoreTest, ChangeByAnotherWriterIsReadBackAndClearResets) {
  SettingsStore store(*kv, *secrets, "");
  int notified = 0;
  store.onChange([&](const Json&) { ++notified; });
  Json changed = stored();
  changed["theme"] = "dark";
  // Writing straight into the KvStore acts as another writer; the store picks up the change
  // without any set() call.
  kv->set(std::string(kSettingsKey), changed.dump());
  EXPECT_EQ(store.record()["theme"], "dark");
  kv->clear();
  EXPECT_EQ(store.record(), defaultSettings(""));
  // The outside write and the clear each notify once.
  EXPECT_EQ(notified, 2);
}

TEST(GlobalShortcutDefault, DependsOnMacUserAgent) {
  // Only a Mac user agent gets the Option form; anything else, even an empty string, gets Alt.
  EXPECT_EQ(defaultGlobalShortcut("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"), "Option+Shift+Space");
  EXPECT_EQ(defaultGlobalShortcut("Mozilla/5.0 (X11; Linux x86_64)"), "Alt+Shift+Space");
  EXPECT_EQ(defaultGlobalShortcut(""), "Alt+Shift+Space");
}

}  // namespace
}  // namespace zv::app
