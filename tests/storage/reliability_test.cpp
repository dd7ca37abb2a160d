// Crash and resource failures: a writer killed mid-burst loses no acknowledged write,
// and a full disk fails the write that asked for space without harming stored data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "storage/database_file.hpp"
#include "storage/storage.hpp"
#include "storage_fixture.hpp"

namespace zv::storage {
namespace {

// Child process: opens the database and writes until killed. After each write's
// callback (its acknowledgement) it reports the sequence number on the pipe.
[[noreturn]] void writer(const std::string& dataDir, int fd) {
  Loop loop;
  MemoryKv kv;
  auto db = openDatabaseFile(dataDir);
  StorageServices storage(loop, *db, StoragePaths{dataDir, dataDir}, kv);
  if (!storage.open()) _exit(2);
  storage.store.table("zv_chats").put(Json{{"id", "c"}, {"updated", 1}, {"time", 1}});
  for (int i = 1;; ++i) {
    bool ok = i % 2 ? storage.messages
                          .addMessage(Json{{"id", "m" + std::to_string(i)},
                                           {"chatId", "c"},
                                           {"content", std::string(500, 'a')},
                                           {"timestamp", i}})
                          .ok()
                    : storage.messages.updateMessage("m1", Json{{"content", "seq " + std::to_string(i)}, {"seq", i}}).ok();
    loop.poll();
    if (!ok) _exit(3);
    if (write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
  }
}

TEST(Reliability, KilledWriterLosesNoAcknowledgedWrite) {
  test::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(dir.path.string(), fds[1]);
    }
    close(fds[1]);
    int acked = 0;
    int value = 0;
    int target = 150 + round * 97;  // kill at a different point each round
    while (acked < target && read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acked = value;
    kill(pid, SIGKILL);
    // Reports already in the pipe are acknowledgements too.
    while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acked = value;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << status;
    ASSERT_GE(acked, target);

    sql::Database db((dir.path / kDatabaseFileName).string());
    sql::Statement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.getText(0), "ok");
    Loop loop;
    ObjectStore store(loop, db, zentrovaSchema());
    ASSERT_TRUE(store.open());
    auto messages = store.table("zv_messages");
    for (int i = 1; i <= acked; i += 2) {
      ASSERT_TRUE(messages.get("m" + std::to_string(i))) << "acknowledged message " << i << " lost (round " << round << ")";
    }
    int lastUpdate = acked % 2 ? acked - 1 : acked;
    if (lastUpdate >= 2) {
      EXPECT_GE(messages.get("m1")->value("seq", 0), lastUpdate);
    }
    // The statistics committed with each write agree with the messages.
    auto chat = store.table("zv_chats").get("c");
    EXPECT_EQ((*chat)["messageCount"], messages.count(Query::on("chatId").equals("c")));
    messages.clear();
  }
}

class DiskFullTest : public test::StoreFixture {};

TEST_F(DiskFullTest, AFullDiskFailsTheWriteAndKeepsWhatIsStored) {
  ChatRepository chatRepo(*store);
  MessageRepository messageRepo(*store, chatRepo);
  chats().put(Json{{"id", "c"}, {"updated", 1}, {"time", 1}});
  messages().put(Json{{"id", "kept"}, {"chatId", "c"}, {"content", "safe"}, {"timestamp", 1}});
  // No room for more pages: the database behaves as on a full disk.
  sql::Statement pages(*db, "PRAGMA page_count");
  pages.step();
  db->exec("PRAGMA max_page_count=" + std::to_string(pages.getInt(0)));
  auto result = messageRepo.addMessage(
      Json{{"id", "big"}, {"chatId", "c"}, {"content", std::string(200000, 'z')}, {"timestamp", 2}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.message().find("disk is full"), std::string::npos) << result.message();
  // Nothing of the failed write remains, earlier data is intact and the store still works.
  EXPECT_FALSE(messages().get("big"));
  EXPECT_EQ(messages().get("kept")->at("content"), "safe");
  EXPECT_FALSE(chats().get("c")->contains("messageCount"));
  db->exec("PRAGMA max_page_count=1073741823");
  EXPECT_TRUE(messageRepo.addMessage(Json{{"id", "later"}, {"chatId", "c"}, {"content", "ok"}, {"timestamp", 3}}));
  EXPECT_EQ(chats().get("c")->at("messageCount"), 2);
}

TEST(ReadOnly, AReadOnlyDatabaseFailsWritesWithAClearError) {
  test::TempDir dir;
  {
    sql::Database db((dir.path / kDatabaseFileName).string());
    Loop loop;
    ObjectStore store(loop, db, zentrovaSchema());
    ASSERT_TRUE(store.open());
    store.table("chats").put(Json{{"id", "c"}, {"updated", 1}});
  }
  // As root, file permissions do not stop writes; a read-only connection stands in.
  sql::Database db((dir.path / kDatabaseFileName).string(), false, true);
  Loop loop;
  ObjectStore store(loop, db, zentrovaSchema());
  ASSERT_TRUE(store.open());
  try {
    store.table("chats").put(Json{{"id", "d"}, {"updated", 2}});
    FAIL() << "write on a read-only database succeeded";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be written"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(store.table("chats").get("c"));
}

// Runs `body` in a child process that cannot write where root could (as root it drops
// to an unprivileged user); yields the text the child reported.
std::string inUnprivilegedChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(5);
    std::string text = body();
    if (write(fds[1], text.data(), text.size()) < 0) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return text;
}

// A data directory that cannot be written is said to be so, by name; it is not called a
// damaged database the user should move away.
TEST(ReadOnly, AnUnwritableDataDirectoryIsNamedNotCalledDamaged) {
  for (bool withDatabase : {true, false}) {
    SCOPED_TRACE(withDatabase ? "existing database" : "no database yet");
    test::TempDir dir;
    if (withDatabase) {
      auto db = openDatabaseFile(dir.path.string());
      Loop loop;
      ObjectStore store(loop, *db, zentrovaSchema());
      ASSERT_TRUE(store.open());
      db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                               std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    }
    std::string message = inUnprivilegedChild([&]() -> std::string {
      try {
        openDatabaseFile(dir.path.string());
        return "opened";
      } catch (const StoreError& e) {
        return e.what();
      }
    });
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);
    EXPECT_NE(message.find("The data directory " + dir.path.string() + " cannot be written"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("damaged"), std::string::npos) << message;
    EXPECT_EQ(message.find("move it"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace zv::storage
