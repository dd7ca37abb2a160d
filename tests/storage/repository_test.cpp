/*
 * Checks the chat and message repositories against a real store. They cover defaults and field
 * order for new chats, the preview and short-text cuts counted in UTF-16 units, and the rules
 * applied when messages are stored and normalised. They also check that the chat row's count,
 * preview and last time always match a recount of its messages, including under random writes.
 * MessageRepository is built on a ChatRepository and refreshes that chat's statistics after each
 * write. While an answer streams in, it defers the chat row until a final status, a timer or
 * destruction. Failing, dropped and locked databases must turn into error results rather than
 * throws.
 */
#include "storage/repository.hpp"

#include <gtest/gtest.h>

#include <random>

#include "storage/records.hpp"
#include "storage_fixture.hpp"

namespace zv::storage {
namespace {

class RepositoryTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // MessageRepository is given the chat repository so each message write can refresh the owning
    // chat's statistics.
    chatRepo = std::make_unique<ChatRepository>(*store);
    messageRepo = std::make_unique<MessageRepository>(*store, *chatRepo);
  }

  Json newChat(const std::string& title = "") {
    NewChat args;
    args.title = title;
    // A new chat is expected to succeed here, so the result is unwrapped directly.
    return chatRepo->createNewChat(args).value();
  }
  Json chat(const std::string& id) { return *chats().get(id); }
  // Adds a message and fails the test with the repository's error text when the write is refused.
  void addMessage(Json m) {
    auto r = messageRepo->addMessage(std::move(m));
    ASSERT_TRUE(r) << r.message();
  }

  std::unique_ptr<ChatRepository> chatRepo;
  std::unique_ptr<MessageRepository> messageRepo;
};

TEST_F(RepositoryTest, NewChatDefaults) {
  Json c = newChat();
  EXPECT_EQ(c["short"], "");
  // With no title, the preview holds the fixed new-chat placeholder.
  EXPECT_EQ(c["lastMsgPreview"], "新的对话");
  EXPECT_EQ(c["messageCount"], 0);
  EXPECT_EQ(c["lastMsgTime"], c["time"]);
  EXPECT_EQ(c["reasoningStrength"], "default");
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  // The record handed back and the stored record are identical down to their serialised field
  // order.
  EXPECT_EQ(chat(c["id"]).dump(), c.dump());
  std::vector<std::string> order;
  for (auto it = c.begin(); it != c.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "short", "time", "updated", "lastMsgPreview", "lastMsgTime",
                                             "messageCount", "reasoningStrength"}));
  // A given title becomes the initial preview.
  EXPECT_EQ(newChat("Hello")["lastMsgPreview"], "Hello");
}

// 41 units of ASCII, Chinese (one unit each) and emoji (two units each).
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The preview keeps at most 20 UTF-16 units and adds "..." when it cuts. A surrogate pair is never
// split. "a" plus ten emoji is 1 + 20 = 21 units, so the cut keeps "a" plus nine emoji, which is
// 19 units, because a tenth emoji would reach 21. Image-only content and missing content produce
// fixed placeholders instead.
TEST_F(RepositoryTest, StatisticsFollowTheLatestMessageWithPreviewsInUtf16Units) {
  struct Case {
    const char* name;
    Json content;
    std::string preview;
  };
  std::vector<Case> cases = {
      {"41 ascii units", repeat("a", 41), repeat("a", 20) + "..."},
      {"exactly 20 units", repeat("b", 20), repeat("b", 20)},
      {"21 Chinese characters", repeat("中", 21), repeat("中", 20) + "..."},
      {"20 Chinese characters", repeat("中", 20), repeat("中", 20)},
      {"emoji split at the boundary", "a" + repeat("😀", 10), "a" + repeat("😀", 9) + "..."},
      {"ten emoji are 20 units", repeat("😀", 10), repeat("😀", 10)},
      {"list with only an image", Json::array({Json{{"type", "image"}, {"imageId", 1}}}), "[多媒体消息]"},
      {"single image part", Json{{"type", "image"}, {"imageId", 1}}, "[图片消息]"},
      {"list text first string", Json::array({Json{{"type", "image"}}, "caption"}), "caption"},
      {"no content", Json(), "[消息]"},
  };
  // Each case uses a fresh chat, so its single message sets the count to 1 and the time to 1000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json created = newChat();
    std::string id = created["id"];
    Json m = {{"id", c.name}, {"chatId", id}, {"content", c.content}, {"timestamp", 1000}};
    addMessage(m);
    Json stored = chat(id);
    EXPECT_EQ(stored["messageCount"], 1);
    EXPECT_EQ(stored["lastMsgPreview"], c.preview);
    EXPECT_EQ(stored["lastMsgTime"], 1000);
  }
}

// The short text allows 50 units. "a" plus 30 emoji is 61 units, and it keeps "a" plus 24 emoji
// (49 units) because one more would make 51.
TEST_F(RepositoryTest, ShortTextIsCutAtFiftyUnits) {
  struct Case {
    Json content;
    std::string expected;
  };
  std::vector<Case> cases = {
      {repeat("x", 50), repeat("x", 50)},
      {repeat("x", 51), repeat("x", 50) + "..."},
      {repeat("字", 60), repeat("字", 50) + "..."},
      {"a" + repeat("🎉", 30), "a" + repeat("🎉", 24) + "..."},
      {Json::array({"", "later"}), ""},  // the repository takes the first string, even empty
  };
  // For a list, generateShortText takes the first string even when it is empty. displayShortText
  // skips the empty string and shows "later".
  for (const auto& c : cases) EXPECT_EQ(MessageRepository::generateShortText(c.content), c.expected) << c.content;
  EXPECT_EQ(displayShortText(Json::array({"", "later"})), "later");
}

// A message going out as text (a window's delta) is written straight from the record: it
// must read back as the same normalised message, field order and escapes included.
TEST(NormalisedMessage, TextFormEqualsTheObjectForm) {
  // Quotes, a backslash, control characters, non-ASCII text and a closing script tag all have to
  // be escaped exactly as dumpJson escapes them.
  const std::string awkward = "quote \" back \\ line\n tab\t bell\x07 字 🎉 </script>";
  std::vector<Json> cases = {
      Json{{"id", "a"}, {"chatId", "c"}, {"content", awkward}, {"role", "assistant"}, {"status", "completed"},
           {"timestamp", 5}, {"raw", {{"messages", Json::array({{{"role", "assistant"}}})}}},
           {"messages", Json::array({{{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", awkward}}})}}})}},
      Json{{"id", "b"}, {"content", Json::array({"", "later"})}, {"short", ""}, {"status", "generating"}},
      Json{{"id", "e"}, {"content", "x"}, {"status", "error"}, {"errorMsg", "已停止生成"}},
      Json{{"id", "k"}, {"content", "x"}, {"status", "error"}, {"errorMsg", "their words"}, {"errorKey", "messages.malformedChunk"}},
      Json{{"id", "n"}, {"content", "x"}, {"status", "completed"}, {"errorMsg", "left over"}, {"stopped", true}},
      Json{{"id", 7}, {"content", {{"type", "image"}, {"image_url", "u"}}}, {"version", 2}},
      Json::object(),
  };
  for (const auto& m : cases) {
    std::string text;
    // The directly written text must equal the serialised object form, byte for byte.
    writeNormalisedMessage(m, text);
    EXPECT_EQ(text, dumpJson(normaliseMessage(m))) << m;
  }
}

// Storing through createMessageFromObject drops unknown fields and fills chatId. It replaces a
// zero timestamp with a positive one, keeps an explicitly empty short, and gives an error without
// text the errorMsg "Unknown error".
TEST_F(RepositoryTest, StoredMessageRules) {
  std::string id = newChat()["id"];
  auto r = messageRepo->createMessageFromObject(
        id, Json{{"id", "e"}, {"content", "x"}, {"short", ""}, {"status", "error"}, {"extra", 1}, {"timestamp", 0}});
  ASSERT_TRUE(r);
  Json m = *messages().get("e");
  EXPECT_EQ(m["short"], "");
  EXPECT_EQ(m["errorMsg"], "Unknown error");
  EXPECT_FALSE(m.contains("extra"));
  // Handed out, an error of the core's own carries its catalogue code; a service's words none.
  EXPECT_FALSE(normaliseMessage(m).contains("errorKey"));
  // Only the core's own stop message gets a catalogue errorKey, and only while the status is still
  // error.
  m["errorMsg"] = "已停止生成";
  EXPECT_EQ(normaliseMessage(m)["errorKey"], "errors.stopped");
  m["status"] = "completed";
  EXPECT_FALSE(normaliseMessage(m).contains("errorKey"));
  EXPECT_GT(m["timestamp"].get<std::int64_t>(), 0);
  EXPECT_EQ(m["chatId"], id);

  auto user = messageRepo->createUserMessage(id, "hello");
  EXPECT_EQ(user["success"], true);
  EXPECT_EQ(user["message"]["role"], "user");
  EXPECT_FALSE(user["message"].contains("chatId"));
  auto assistant = messageRepo->createAssistantMessage(id, "m", "p");
  EXPECT_EQ(assistant["message"]["status"], "waiting");
  // The stored error message, the user message and the assistant message make three in this chat.
  EXPECT_EQ(chat(id)["messageCount"], 3);
}

TEST_F(RepositoryTest, DeletingAllMessagesClearsStatistics) {
  std::string id = newChat()["id"];
  addMessage(Json{{"id", "a"}, {"chatId", id}, {"content", "one"}, {"timestamp", 5}});
  addMessage(Json{{"id", "b"}, {"chatId", id}, {"content", "two"}, {"timestamp", 6}});
  EXPECT_EQ(chat(id)["lastMsgPreview"], "two");
  ASSERT_TRUE((messageRepo->deleteChatMessages(id)));
  Json c = chat(id);
  EXPECT_EQ(c["messageCount"], 0);
  // After everything is deleted, the preview becomes empty rather than the new-chat placeholder,
  // and lastMsgTime is removed.
  EXPECT_EQ(c["lastMsgPreview"], "");
  EXPECT_FALSE(c.contains("lastMsgTime"));
}

// Updating or deleting an unknown message succeeds without touching any chat. The chat's updated
// value stays at the 1 set just before.
TEST_F(RepositoryTest, MissingMessagesRefreshNothing) {
  std::string id = newChat()["id"];
  chats().update(id, Json{{"updated", 1}});
  auto updated = messageRepo->updateMessage("nope", Json{{"content", "x"}});
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated.value());
  ASSERT_TRUE((messageRepo->deleteMessage("nope")));
  EXPECT_EQ(chat(id)["updated"], 1);
  // Updating a chat that is gone is no error either.
  auto r = chatRepo->updateChat("gone", Json{{"short", "x"}});
  ASSERT_TRUE(r);
  // The value counts changed chats, so a missing chat yields 0 rather than an error.
  EXPECT_EQ(r.value(), 0);
}

// Incremental statistics must equal a recount after any mix of writes.
TEST_F(RepositoryTest, IncrementalStatisticsEqualARecount) {
  std::vector<std::string> chatIds;
  for (int i = 0; i < 3; ++i) chatIds.push_back(newChat()["id"]);
  std::mt19937 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> ids;
  for (int step = 0; step < 300; ++step) {
    // Out of ten, ops 0 to 3 add a message (so does any step while nothing exists yet). Ops 4 and
    // 5 edit content, 6 moves a message and changes its time, 7 deletes, and 8 writes around the
    // repository. Op 9 clears a chat one time in four.
    int op = pick(10);
    std::string chatId = chatIds[pick(3)];
    if (op < 4 || ids.empty()) {
      std::string id = "m" + std::to_string(step);
      ids.push_back(id);
      addMessage(Json{{"id", id}, {"chatId", chatId}, {"content", "text " + id}, {"timestamp", pick(20)}});
    } else if (op < 6) {
      std::string id = ids[pick(static_cast<int>(ids.size()))];
      messageRepo->updateMessage(id, Json{{"content", "edited " + std::to_string(step)}});
    } else if (op == 6) {
      std::string id = ids[pick(static_cast<int>(ids.size()))];
      messageRepo->updateMessage(id, Json{{"timestamp", pick(20)}, {"chatId", chatId}});
    } else if (op == 7) {
      std::string id = ids[pick(static_cast<int>(ids.size()))];
      messageRepo->deleteMessage(id);
    } else if (op == 8) {
      // A write that bypasses the repository, followed by an explicit refresh.
      messages().put(Json{{"id", "raw" + std::to_string(step)}, {"chatId", chatId}, {"content", "raw"}, {"timestamp", 25}});
      chatRepo->updateMessageStats(chatId, {});
    } else if (pick(4) == 0) {
      messageRepo->deleteChatMessages(chatId);
    }
    // The chat last written must agree with a recount.
    for (const auto& c : chatIds) {
      Json stored = chat(c);
      // A chat still showing a count of 0 with the placeholder has never been refreshed, so there
      // is nothing to compare.
      if (stored["messageCount"] == 0 && stored["lastMsgPreview"] == "新的对话") continue;  // never refreshed
      auto latest = chatRepo->latestMessage(c);
      EXPECT_EQ(stored["messageCount"], chatRepo->countMessages(c)) << "step " << step;
      if (latest) {
        EXPECT_EQ(stored["lastMsgPreview"], chatPreview((*latest)["content"])) << "step " << step;
        EXPECT_EQ(stored["lastMsgTime"], (*latest)["timestamp"]) << "step " << step;
      } else {
        EXPECT_FALSE(stored.contains("lastMsgTime")) << "step " << step;
      }
    }
  }
}

// While an answer streams into the latest message, the chat row is written at most once
// per interval; the final write, a timer and closing the repository each bring it in step.
TEST_F(RepositoryTest, StreamingRewritesDeferTheChatRowButNeverLoseIt) {
  enum class End { finalStatus, timer, close };
  for (End end : {End::finalStatus, End::timer, End::close}) {
    std::string id = newChat()["id"];
    addMessage(Json{{"id", "q-" + id}, {"chatId", id}, {"content", "question"}, {"timestamp", 10}});
    addMessage(Json{{"id", "a-" + id}, {"chatId", id}, {"content", ""}, {"status", "waiting"}, {"timestamp", 11}});
    std::string text;
    for (int i = 0; i < 30; ++i) {
      text += "chunk ";
      messageRepo->updateMessage("a-" + id, Json{{"content", text}, {"status", "generating"}});
    }
    EXPECT_NE(chat(id)["lastMsgPreview"], chatPreview(text)) << "a burst is deferred";
    switch (end) {
      case End::finalStatus:
        messageRepo->updateMessage("a-" + id, Json{{"status", "completed"}});
        break;
      case End::timer:
        // The predicate is never true, so the loop runs for the full interval plus 50 ms and lets
        // the deferred write fire.
        loop.runUntil([] { return false; }, kStreamingStatsInterval + std::chrono::milliseconds(50));
        break;
      case End::close:
        // The message repository is released first because it was built on *chatRepo.
        messageRepo.reset();
        chatRepo.reset();
        break;
    }
    Json stored = chat(id);
    EXPECT_EQ(stored["lastMsgPreview"], chatPreview(text));
    EXPECT_EQ(stored["messageCount"], 2);
    // The time comes from the answer message at 11, which stays the latest.
    EXPECT_EQ(stored["lastMsgTime"], 11);
    // After the close case, the repositories are rebuilt so the fixture's members are usable
    // again.
    if (!chatRepo) {
      chatRepo = std::make_unique<ChatRepository>(*store);
      messageRepo = std::make_unique<MessageRepository>(*store, *chatRepo);
    }
  }
}

// A store that cannot answer gives every call a clean error instead of a throw or a hang.
TEST_F(RepositoryTest, AFailingStoreGivesEachCallAnError) {
  std::string id = newChat()["id"];
  addMessage(Json{{"id", "m1"}, {"chatId", id}, {"content", "x"}, {"timestamp", 1}});
  db->exec("DROP TABLE zv_messages");
  db->exec("DROP TABLE zv_chats");
  // A successful call yields an empty string, so its "no such table" check fails and exposes the
  // call.
  auto error = [](const auto& r) { return r ? std::string() : r.message(); };
  NewChat fixed;
  // A fixed id makes createNewChat try to write that record instead of generating one.
  fixed.id = "fixed";
  struct Case {
    const char* name;
    std::string error;
  };
  std::vector<Case> cases = {
      // An id never read before: a record read once may be answered from memory.
      {"getChatById", error(chatRepo->getChatById("unread"))},
      {"getAllChats", error(chatRepo->getAllChats())},
      {"updateChat", error(chatRepo->updateChat(id, Json::object()))},
      {"deleteChat", error(chatRepo->deleteChat("x"))},
      {"createNewChat", error(chatRepo->createNewChat(fixed))},
      {"updateMessageStats", error(chatRepo->updateMessageStats(id, StatsValues{3, "p", Json(5)}))},
      {"addMessage", error(messageRepo->addMessage(Json{{"id", "m2"}, {"chatId", id}, {"timestamp", 2}}))},
      {"getMessage", error(messageRepo->getMessage("unread"))},
      {"getChatMessages", error(messageRepo->getChatMessages(id))},
      {"updateMessage", error(messageRepo->updateMessage("m1", Json{{"content", "y"}}))},
      {"deleteMessage", error(messageRepo->deleteMessage("zz"))},
      {"deleteChatMessages", error(messageRepo->deleteChatMessages("other"))},
      {"deleteChatWithMessages", error(messageRepo->deleteChatWithMessages(id))},
  };
  for (const auto& c : cases) EXPECT_NE(c.error.find("no such table"), std::string::npos) << c.name << ": " << c.error;

  // The user-message helper never fails: it answers with a result record.
  Json user = messageRepo->createUserMessage(id, "hi");
  EXPECT_EQ(user["success"], false);
  EXPECT_NE(user["error"].get<std::string>().find("no such table"), std::string::npos) << user;
}

// A database file another program holds locked fails a write after SQLite's busy time-out;
// the write goes through once the lock is gone.
TEST_F(RepositoryTest, ALockedFileFailsTheWriteAndLaterWritesGoThrough) {
  std::string id = newChat()["id"];
  db->exec("PRAGMA busy_timeout=50");
  sql::Database other((dir.path / "zentrova.db").string());
  other.exec("BEGIN EXCLUSIVE");
  auto locked = messageRepo->addMessage(Json{{"id", "m1"}, {"chatId", id}, {"content", "x"}, {"timestamp", 1}});
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.message().find("locked"), std::string::npos) << locked.message();
  other.exec("ROLLBACK");
  // Re-adding the same id m1 succeeds with a count of 1. This shows the locked attempt left no
  // message behind.
  addMessage(Json{{"id", "m1"}, {"chatId", id}, {"content", "x"}, {"timestamp", 1}});
  EXPECT_EQ(chat(id)["messageCount"], 1);
}

}  // namespace
}  // namespace zv::storage
