/*
 * Tests the message version store on one chat that starts with two question and answer turns.
 * replaceTail swaps a turn's question and everything after it for a new question, keeping the old
 * tail as a hidden numbered version. show puts any version of a turn back, and VersionTag::of
 * reads the tag a message carries. Each test checks the shown message ids, the hidden versions,
 * the chat's statistics and search, and the rule that a version of an earlier turn takes the turns
 * after it along with it.
 */
#include "storage/message_versions.hpp"

#include <gtest/gtest.h>

#include "storage/text.hpp"
#include "versions_trash_fixture.hpp"

namespace zv::storage {
namespace {

using test::StorageServicesFixture;

class MessageVersionsTest : public StorageServicesFixture {
 protected:
  // Two turns: q1/a1 and q2/a2.
  void SetUp() override {
    StorageServicesFixture::SetUp();
    addChat("c");
    addMessage("c", "q1", "user", "first question", 10);
    addMessage("c", "a1", "assistant", "first answer about otters", 11);
    addMessage("c", "q2", "user", "second question", 20);
    addMessage("c", "a2", "assistant", "second answer", 21);
  }
  // Builds a completed user message in chat "c", the shape replaceTail takes as the new question
  // of a turn.
  Json question(const std::string& id, const std::string& text, std::int64_t ts) {
    return Json{{"id", id}, {"chatId", "c"}, {"content", text}, {"role", "user"}, {"status", "completed"}, {"timestamp", ts}};
  }
};

TEST_F(MessageVersionsTest, ResendKeepsTheEarlierAnswerAsAVersionThatOnlyTheVersionStoreSees) {
  // The turn keeps the id of its first question ("q2") even though q2b is now shown; the earlier
  // tail becomes version 1, so the new question is index 2 of 2.
  Json stored = storage->versions.replaceTail("c", "q2", question("q2b", "second question", 30));
  EXPECT_EQ(stored["version"], (Json{{"turn", "q2"}, {"index", 2}, {"count", 2}}));
  // The answer is added as a plain message after replaceTail and is shown as part of the new
  // version because it follows q2b.
  addMessage("c", "a2b", "assistant", "another answer", 31);

  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2b", "a2b"}));
  // Statistics, search and the chat list count the shown version only.
  EXPECT_EQ(chat("c")["messageCount"], 4);
  EXPECT_EQ(chat("c")["lastMsgPreview"], "another answer");
  auto hidden = storage->versions.hiddenOf("c");
  // The hidden version holds both q2 and a2, and its question keeps the tag it had when hidden
  // (count 1), not the current count.
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0]["index"], 1);
  EXPECT_EQ(hidden[0]["messages"].size(), 2u);
  EXPECT_EQ(hidden[0]["messages"][0]["version"], (Json{{"turn", "q2"}, {"index", 1}, {"count", 1}}));
  // Hidden text is out of the search index, while the shown answer is found.
  EXPECT_TRUE(searchHits("second answer").empty());
  EXPECT_EQ(searchHits("another answer"), std::vector<std::string>{"c"});
}

TEST_F(MessageVersionsTest, SwitchingRestoresEachVersionExactlyAndPersists) {
  storage->versions.replaceTail("c", "q2", question("q2b", "second question", 30));
  addMessage("c", "a2b", "assistant", "another answer", 31);
  storage->versions.replaceTail("c", "q2b", question("q2c", "second question, edited", 40));
  addMessage("c", "a2c", "assistant", "third answer", 41);
  Json a2Before = Json{{"id", "a2"}, {"chatId", "c"}, {"content", "second answer"}, {"role", "assistant"},
                       {"status", "completed"}, {"timestamp", 21}};

  struct Case {
    int index;
    std::vector<std::string> shown;
  };
  // The order 1, 3, 2 switches back and forth, and repeating 2 checks that showing the version
  // already shown changes nothing and raises no error.
  for (Case c : {Case{1, {"q1", "a1", "q2", "a2"}}, Case{3, {"q1", "a1", "q2c", "a2c"}},
                 Case{2, {"q1", "a1", "q2b", "a2b"}}, Case{2, {"q1", "a1", "q2b", "a2b"}}}) {
    SCOPED_TRACE(c.index);
    VersionTag tag = storage->versions.show("c", "q2", c.index);
    EXPECT_EQ(tag.index, c.index);
    EXPECT_EQ(tag.count, 3);
    EXPECT_EQ(shownIds("c"), c.shown);
    // The shown question always knows how many versions there are.
    EXPECT_EQ(VersionTag::of(message(c.shown[2]))->count, 3);
    // With three versions and one shown, two are always hidden, and the message count stays at the
    // four shown messages.
    EXPECT_EQ(storage->versions.hiddenOf("c").size(), 2u);
    EXPECT_EQ(chat("c")["messageCount"], 4);
  }
  // a2Before has no "version" field, so switching back must restore the answer exactly as stored,
  // without a tag added.
  storage->versions.show("c", "q2", 1);
  EXPECT_EQ(message("a2"), a2Before);

  // Reopened, the choice is still there.
  reopen();
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
}

TEST_F(MessageVersionsTest, AnEarlierTurnsVersionCarriesTheLaterTurnsThatFollowedIt) {
  // Resending the first question: the second turn belonged to the first version.
  storage->versions.replaceTail("c", "q1", question("q1b", "first, again", 30));
  addMessage("c", "a1b", "assistant", "new first answer", 31);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1b", "a1b"}));
  // A turn of the hidden version keeps its own versions when it comes back.
  storage->versions.show("c", "q1", 1);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
  // This resend happens inside the restored version 1 of q1, so q2's new version belongs to that
  // branch.
  storage->versions.replaceTail("c", "q2", question("q2b", "second again", 40));
  storage->versions.show("c", "q1", 2);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1b", "a1b"}));
  // Coming back to q1's version 1 brings back q2b (which has no answer), so q2's versions
  // travelled with it.
  storage->versions.show("c", "q1", 1);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2b"}));
  storage->versions.show("c", "q2", 1);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
}

TEST_F(MessageVersionsTest, UnknownTurnsAndVersionsAreRefusedAndChangeNothing) {
  storage->versions.replaceTail("c", "q2", question("q2b", "second question", 30));
  struct Case {
    const char* chat;
    const char* turn;
    int index;
  };
  // Cases: an index past the count, an unknown turn, an unknown chat and index 0, since indexes
  // start at 1.
  for (Case c : {Case{"c", "q2", 5}, Case{"c", "nope", 1}, Case{"other", "q2", 1}, Case{"c", "q2", 0}}) {
    SCOPED_TRACE(std::string(c.chat) + "/" + c.turn + "/" + std::to_string(c.index));
    EXPECT_THROW(storage->versions.show(c.chat, c.turn, c.index), VersionError);
    // After each refusal the shown messages and hidden versions are as before.
    EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2b"}));
    EXPECT_EQ(storage->versions.hiddenOf("c").size(), 1u);
  }
  EXPECT_THROW(storage->versions.replaceTail("other", "q1", question("x", "x", 50)), VersionError);
  EXPECT_THROW(storage->versions.replaceTail("c", "missing", question("x", "x", 50)), VersionError);
  EXPECT_EQ(shownIds("c"), (std::vector<std::string>{"q1", "a1", "q2b"}));
}

TEST_F(MessageVersionsTest, AMalformedTagReadsAsATurnOfOneVersion) {
  struct Case {
    Json version;
    bool valid;
  };
  // A tag is read only when its turn is a string and its index lies between 1 and count; a
  // non-object value gives no tag.
  for (const Case& c : {Case{Json{{"turn", "t"}, {"index", 2}, {"count", 3}}, true},
                        Case{Json{{"turn", "t"}, {"index", 4}, {"count", 3}}, false},
                        Case{Json{{"turn", "t"}, {"index", 0}, {"count", 3}}, false},
                        Case{Json{{"turn", 5}, {"index", 1}, {"count", 1}}, false}, Case{Json("x"), false}}) {
    SCOPED_TRACE(c.version.dump());
    EXPECT_EQ(VersionTag::of(Json{{"version", c.version}}).has_value(), c.valid);
  }
  EXPECT_FALSE(VersionTag::of(Json{{"id", "m"}}).has_value());
}

}  // namespace
}  // namespace zv::storage
