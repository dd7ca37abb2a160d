/*
 * Tests for the trash service, built on a fixture with chat "c" holding q1, a1, q2 and a2 and chat
 * "d" holding x1. Deleting a message or a chat returns a token. The tests check what disappears
 * from the messages table, the chat statistics, search and the hidden versions, and that restoring
 * with the token brings every record back unchanged, once only. They also check that a deletion
 * becomes final once the window elapses or on reopen, and that a fresh open after a crash finds
 * the pending deletions undone.
 */
#include "storage/trash.hpp"

#include <gtest/gtest.h>

#include "versions_trash_fixture.hpp"

namespace zv::storage {
namespace {

using test::StorageServicesFixture;

// Timestamps 10, 11, 20 and 21 set the order shownIds reports, since it reads chat "c" through the
// chat-and-timestamp index.
class TrashTest : public StorageServicesFixture {
 protected:
  void SetUp() override {
    StorageServicesFixture::SetUp();
    addChat("c");
    // q1 has array content with an image part and a1 carries an extra usage object, so the
    // whole-record comparisons after a restore also cover nested content and extra fields.
    addMessage("c", "q1", "user", Json::array({"look at this", Json{{"type", "image"}, {"imageId", 7}}}), 10);
    addMessage("c", "a1", "assistant", "a heron", 11, Json{{"usage", {{"inputTokens", 3}}}});
    addMessage("c", "q2", "user", "and this one?", 20);
    addMessage("c", "a2", "assistant", "a kingfisher", 21);
    addChat("d", 50);
    addMessage("d", "x1", "user", "other chat", 5);
  }
  // Covers both chats, so one snapshot shows that a restore puts back every message unchanged.
  std::vector<Json> allMessages() { return storage->store.table(tables::messages).all(); }
};

TEST_F(TrashTest, UndoingAMessageDeletionRestoresTheMessageAndTheChatExactly) {
  Json chatBefore = chat("c");
  Json messageBefore = message("a2");
  auto token = storage->trash.deleteMessage("c", "a2");
  ASSERT_TRUE(token);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2"}));
  // Chat statistics are refreshed on delete: four messages become three.
  EXPECT_EQ(chat("c")["messageCount"], 3);
  EXPECT_TRUE(searchHits("kingfisher").empty());

  ASSERT_TRUE(storage->trash.restore(*token));
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
  EXPECT_EQ(message("a2"), messageBefore);
  // The whole chat record is compared, so the restore must also bring back its statistics, not
  // just the message.
  EXPECT_EQ(chat("c"), chatBefore);
  EXPECT_EQ(searchHits("kingfisher"), std::vector<std::string>{"c"});
  // A token works once.
  EXPECT_FALSE(storage->trash.restore(*token));
}

TEST_F(TrashTest, UndoingAChatDeletionRestoresItsRecordMessagesAndHiddenVersions) {
  // This hides the q2/a2 tail as a version and shows q2b in its place, so chat "c" starts this
  // test with one hidden version.
  storage->versions.replaceTail("c", "q2", Json{{"id", "q2b"}, {"chatId", "c"}, {"content", "again"}, {"role", "user"},
                                                {"timestamp", 30}});
  Json chatBefore = chat("c");
  auto messagesBefore = allMessages();
  std::string token = storage->trash.deleteChat("c");
  EXPECT_TRUE(chat("c").is_null());
  EXPECT_TRUE(shownIds("c").empty());
  EXPECT_TRUE(storage->versions.hiddenOf("c").empty());
  // Chat "d" is untouched by deleting "c".
  EXPECT_EQ(shownIds("d"), std::vector<std::string>{"x1"});

  ASSERT_TRUE(storage->trash.restore(token));
  EXPECT_EQ(chat("c"), chatBefore);
  EXPECT_EQ(allMessages(), messagesBefore);
  EXPECT_EQ(storage->versions.hiddenOf("c").size(), 1u);
  // Showing version 1 of turn q2 after the restore proves that the hidden version came back
  // usable, not just counted.
  storage->versions.show("c", "q2", 1);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
}

TEST_F(TrashTest, DeletingATurnsQuestionTakesTheTurnsOtherVersionsAndUndoBringsThemAllBack) {
  auto user = [](const char* id, const char* chatId, const char* text, int ts) {
    return Json{{"id", id}, {"chatId", chatId}, {"content", text}, {"role", "user"}, {"timestamp", ts}};
  };
  // Turn q2 gets a second version, then turn q1 does: q1's first version keeps q2b with it,
  // so q2's first version is reachable only through q1's first version.
  storage->versions.replaceTail("c", "q2", user("q2b", "c", "and this?", 30));
  storage->versions.replaceTail("c", "q1", user("q1b", "c", "look again", 40));
  storage->versions.replaceTail("d", "x1", user("x1b", "d", "other again", 41));
  // Only q1b is shown, and two versions are hidden: q1's first one and q2's first one.
  ASSERT_EQ(shownIds("c"), std::vector<std::string>{"q1b"});
  ASSERT_EQ(storage->versions.hiddenOf("c").size(), 2u);

  auto token = storage->trash.deleteMessage("c", "q1b");
  ASSERT_TRUE(token);
  EXPECT_TRUE(shownIds("c").empty());
  EXPECT_TRUE(storage->versions.hiddenOf("c").empty());
  // The version in chat "d" survives, so the purge of versions is limited to the deleted chat.
  EXPECT_EQ(storage->versions.hiddenOf("d").size(), 1u);

  ASSERT_TRUE(storage->trash.restore(*token));
  EXPECT_EQ(shownIds("c"), std::vector<std::string>{"q1b"});
  // show reports the index it switched to, and that turn brings back q1, a1 and q2b.
  EXPECT_EQ(storage->versions.show("c", "q1", 1).index, 1);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2b"}));
  storage->versions.show("c", "q2", 1);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
}

TEST_F(TrashTest, DeletingAnAnswerLeavesItsTurnsVersions) {
  storage->versions.replaceTail("c", "q2", Json{{"id", "q2b"}, {"chatId", "c"}, {"content", "again"}, {"role", "user"},
                                                {"timestamp", 30}});
  // a2b is written straight into the table without refreshing statistics, giving turn q2b an
  // answer to delete.
  storage->store.transaction([&] {
    storage->store.table(tables::messages)
        .put(Json{{"id", "a2b"}, {"chatId", "c"}, {"content", "b"}, {"role", "assistant"}, {"timestamp", 31}});
  });
  ASSERT_TRUE(storage->trash.deleteMessage("c", "a2b"));
  // Deleting only an answer keeps the turn's hidden version.
  EXPECT_EQ(storage->versions.hiddenOf("c").size(), 1u);
}

TEST_F(TrashTest, AfterTheWindowTheDeletionIsFinal) {
  // A 30 ms window lets the test wait until the loop empties the trash table, giving up after 5
  // seconds.
  storage->trash.setWindow(std::chrono::milliseconds(30));
  auto token = storage->trash.deleteMessage("c", "a1");
  std::string chatToken = storage->trash.deleteChat("d");
  loop.runUntil([&] { return storage->store.table(tables::trash).count() == 0; }, std::chrono::seconds(5));
  EXPECT_FALSE(storage->trash.restore(*token));
  EXPECT_FALSE(storage->trash.restore(chatToken));
  // a1 is gone for good while the rest of the chat stays.
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "q2", "a2"}));
  EXPECT_TRUE(chat("d").is_null());
}

TEST_F(TrashTest, NothingToDeleteGivesNoToken) {
  EXPECT_FALSE(storage->trash.deleteMessage("c", "missing"));
  // A message of another chat is not this chat's to delete.
  EXPECT_FALSE(storage->trash.deleteMessage("c", "x1"));
  EXPECT_EQ(shownIds("d"), std::vector<std::string>{"x1"});
}

TEST_F(TrashTest, AMessageWhoseChatIsGoneCannotComeBackAlone) {
  auto messageToken = storage->trash.deleteMessage("c", "a2");
  std::string chatToken = storage->trash.deleteChat("c");
  // The message token fails while its chat is in the trash, but stays usable once the chat is
  // restored.
  EXPECT_FALSE(storage->trash.restore(*messageToken));
  ASSERT_TRUE(storage->trash.restore(chatToken));
  ASSERT_TRUE(storage->trash.restore(*messageToken));
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
}

TEST_F(TrashTest, ACrashInsideTheWindowLosesNothing) {
  // As the program keeps it (an open fills it in otherwise).
  storage->store.table(tables::chats).update("c", Json{{"firstQuestion", "look at this"}});
  auto messagesBefore = allMessages();
  Json chatBefore = chat("c");
  storage->trash.deleteMessage("c", "a1");
  storage->trash.deleteChat("c");
  storage->trash.deleteChat("d");
  // The process dies: nothing runs the window's end or the closing purge. A second
  // connection opening the same file sees what such a process leaves behind.
  {
    // A second database handle with its own loop and key store, while the fixture's services stay
    // open and never finish their window.
    auto db2 = openDatabaseFile(dir.path.string());
    MemoryKv kv2;
    Loop loop2;
    StorageServices next(loop2, *db2, StoragePaths{dir.path.string(), dir.path.string()}, kv2);
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.store.table(tables::messages).all(), messagesBefore);
    EXPECT_EQ(next.store.table(tables::chats).get("c").value_or(Json()), chatBefore);
    // The open restored every pending deletion and left the trash table empty.
    EXPECT_EQ(next.store.table(tables::trash).count(), 0u);
    // Its own closing purge finds nothing left to make final.
  }
}

TEST_F(TrashTest, ClosingTheProgramMakesWaitingDeletionsFinal) {
  storage->trash.deleteMessage("c", "a1");
  // reopen destroys the running services, which makes the pending deletion of a1 final.
  reopen();
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "q2", "a2"}));
  EXPECT_EQ(storage->store.table(tables::trash).count(), 0u);
}

}  // namespace
}  // namespace zv::storage
