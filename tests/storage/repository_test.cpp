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
    chatRepo = std::make_unique<ChatRepository>(*store);
    messageRepo = std::make_unique<MessageRepository>(*store, *chatRepo);
  }
  void TearDown() override { timeoutScale() = 1.0; }

  template <class T, class F>
  Result<T> wait(F&& start) {
    std::optional<Result<T>> out;
    start([&](Result<T> r) { out.emplace(std::move(r)); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    return out ? std::move(*out) : Result<T>(Error{"no answer"});
  }

  Json newChat(const std::string& title = "") {
    NewChat args;
    args.title = title;
    return wait<Json>([&](auto cb) { chatRepo->createNewChat(args, cb); }).value();
  }
  Json chat(const std::string& id) { return *chats().get(id); }
  void addMessage(Json m) {
    auto r = wait<Json>([&](auto cb) { messageRepo->addMessage(std::move(m), cb); });
    ASSERT_TRUE(r) << r.message();
  }

  std::unique_ptr<ChatRepository> chatRepo;
  std::unique_ptr<MessageRepository> messageRepo;
};

TEST_F(RepositoryTest, NewChatDefaults) {
  Json c = newChat();
  EXPECT_EQ(c["short"], "");
  EXPECT_EQ(c["lastMsgPreview"], "新的对话");
  EXPECT_EQ(c["messageCount"], 0);
  EXPECT_EQ(c["lastMsgTime"], c["time"]);
  EXPECT_EQ(c["reasoningStrength"], "default");
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(chat(c["id"]).dump(), c.dump());
  std::vector<std::string> order;
  for (auto it = c.begin(); it != c.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "short", "time", "updated", "lastMsgPreview", "lastMsgTime",
                                             "messageCount", "reasoningStrength"}));
  EXPECT_EQ(newChat("Hello")["lastMsgPreview"], "Hello");
}

// 41 units of ASCII, Chinese (one unit each) and emoji (two units each).
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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
  for (const auto& c : cases) EXPECT_EQ(MessageRepository::generateShortText(c.content), c.expected) << c.content;
  EXPECT_EQ(displayShortText(Json::array({"", "later"})), "later");
}

TEST_F(RepositoryTest, StoredMessageRules) {
  std::string id = newChat()["id"];
  auto r = wait<Json>([&](auto cb) {
    messageRepo->createMessageFromObject(
        id, Json{{"id", "e"}, {"content", "x"}, {"short", ""}, {"status", "error"}, {"extra", 1}, {"timestamp", 0}}, cb);
  });
  ASSERT_TRUE(r);
  Json m = *messages().get("e");
  EXPECT_EQ(m["short"], "");
  EXPECT_EQ(m["errorMsg"], "Unknown error");
  EXPECT_FALSE(m.contains("extra"));
  // Handed out, an error of the core's own carries its catalogue code; a service's words none.
  EXPECT_FALSE(normaliseMessage(m).contains("errorKey"));
  m["errorMsg"] = "已停止生成";
  EXPECT_EQ(normaliseMessage(m)["errorKey"], "errors.stopped");
  m["status"] = "completed";
  EXPECT_FALSE(normaliseMessage(m).contains("errorKey"));
  EXPECT_GT(m["timestamp"].get<std::int64_t>(), 0);
  EXPECT_EQ(m["chatId"], id);

  auto user = wait<Json>([&](auto cb) { messageRepo->createUserMessage(id, "hello", cb); }).value();
  EXPECT_EQ(user["success"], true);
  EXPECT_EQ(user["message"]["role"], "user");
  EXPECT_FALSE(user["message"].contains("chatId"));
  auto assistant = wait<Json>([&](auto cb) { messageRepo->createAssistantMessage(id, "m", "p", cb); }).value();
  EXPECT_EQ(assistant["message"]["status"], "waiting");
  EXPECT_EQ(chat(id)["messageCount"], 3);
}

TEST_F(RepositoryTest, DeletingAllMessagesClearsStatistics) {
  std::string id = newChat()["id"];
  addMessage(Json{{"id", "a"}, {"chatId", id}, {"content", "one"}, {"timestamp", 5}});
  addMessage(Json{{"id", "b"}, {"chatId", id}, {"content", "two"}, {"timestamp", 6}});
  EXPECT_EQ(chat(id)["lastMsgPreview"], "two");
  ASSERT_TRUE((wait<Done>([&](auto cb) { messageRepo->deleteChatMessages(id, cb); })));
  Json c = chat(id);
  EXPECT_EQ(c["messageCount"], 0);
  EXPECT_EQ(c["lastMsgPreview"], "");
  EXPECT_FALSE(c.contains("lastMsgTime"));
}

TEST_F(RepositoryTest, MissingMessagesRefreshNothing) {
  std::string id = newChat()["id"];
  chats().update(id, Json{{"updated", 1}});
  auto updated = wait<bool>([&](auto cb) { messageRepo->updateMessage("nope", Json{{"content", "x"}}, cb); });
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated.value());
  ASSERT_TRUE((wait<Done>([&](auto cb) { messageRepo->deleteMessage("nope", cb); })));
  EXPECT_EQ(chat(id)["updated"], 1);
  // Updating a chat that is gone is no error either.
  auto r = wait<int>([&](auto cb) { chatRepo->updateChat("gone", Json{{"short", "x"}}, cb); });
  ASSERT_TRUE(r);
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
    int op = pick(10);
    std::string chatId = chatIds[pick(3)];
    if (op < 4 || ids.empty()) {
      std::string id = "m" + std::to_string(step);
      ids.push_back(id);
      addMessage(Json{{"id", id}, {"chatId", chatId}, {"content", "text " + id}, {"timestamp", pick(20)}});
    } else if (op < 6) {
      std::string id = ids[pick(static_cast<int>(ids.size()))];
      wait<bool>([&](auto cb) {
        messageRepo->updateMessage(id, Json{{"content", "edited " + std::to_string(step)}}, cb);
      });
    } else if (op == 6) {
      std::string id = ids[pick(static_cast<int>(ids.size()))];
      wait<bool>([&](auto cb) { messageRepo->updateMessage(id, Json{{"timestamp", pick(20)}, {"chatId", chatId}}, cb); });
    } else if (op == 7) {
      std::string id = ids[pick(static_cast<int>(ids.size()))];
      wait<Done>([&](auto cb) { messageRepo->deleteMessage(id, cb); });
    } else if (op == 8) {
      // A write that bypasses the repository, followed by an explicit refresh.
      messages().put(Json{{"id", "raw" + std::to_string(step)}, {"chatId", chatId}, {"content", "raw"}, {"timestamp", 25}});
      wait<Done>([&](auto cb) { chatRepo->updateMessageStats(chatId, {}, cb); });
    } else if (pick(4) == 0) {
      wait<Done>([&](auto cb) { messageRepo->deleteChatMessages(chatId, cb); });
    }
    // The chat last written must agree with a recount.
    for (const auto& c : chatIds) {
      Json stored = chat(c);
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
      wait<bool>([&](auto cb) { messageRepo->updateMessage("a-" + id, Json{{"content", text}, {"status", "generating"}}, cb); });
    }
    EXPECT_NE(chat(id)["lastMsgPreview"], chatPreview(text)) << "a burst is deferred";
    switch (end) {
      case End::finalStatus:
        wait<bool>([&](auto cb) { messageRepo->updateMessage("a-" + id, Json{{"status", "completed"}}, cb); });
        break;
      case End::timer:
        loop.runUntil([] { return false; }, kStreamingStatsInterval + std::chrono::milliseconds(50));
        break;
      case End::close:
        messageRepo.reset();
        chatRepo.reset();
        break;
    }
    Json stored = chat(id);
    EXPECT_EQ(stored["lastMsgPreview"], chatPreview(text));
    EXPECT_EQ(stored["messageCount"], 2);
    EXPECT_EQ(stored["lastMsgTime"], 11);
    if (!chatRepo) {
      chatRepo = std::make_unique<ChatRepository>(*store);
      messageRepo = std::make_unique<MessageRepository>(*store, *chatRepo);
    }
  }
}

// The store answers after 200 ms while every limit is shrunk 1000 times.
TEST_F(RepositoryTest, SlowStoreTimesOutWithTheOperationsMessage) {
  std::string id = newChat()["id"];
  addMessage(Json{{"id", "m1"}, {"chatId", id}, {"content", "x"}, {"timestamp", 1}});
  timeoutScale() = 0.001;
  Executor slow = [this](std::function<void()> job) { loop.after(std::chrono::milliseconds(200), std::move(job)); };
  chatRepo->setExecutor(slow);
  messageRepo->setExecutor(slow);
  struct Case {
    std::string expected;
    std::function<void(Callback<Done>)> start;
  };
  auto drop = [](auto cb) { return [cb](auto r) { cb(r ? Result<Done>(Done{}) : Result<Done>(r.error())); }; };
  std::vector<Case> cases = {
      {"获取聊天 " + id + " 超时", [&](auto cb) { chatRepo->getChatById(id, drop(cb)); }},
      {"获取全部聊天超时", [&](auto cb) { chatRepo->getAllChats(drop(cb)); }},
      {"更新聊天 " + id + " 超时", [&](auto cb) { chatRepo->updateChat(id, Json::object(), drop(cb)); }},
      {"删除聊天 x 超时", [&](auto cb) { chatRepo->deleteChat("x", drop(cb)); }},
      {"创建聊天 fixed 超时", [&](auto cb) { NewChat a; a.id = "fixed"; chatRepo->createNewChat(a, drop(cb)); }},
      {"统计聊天 " + id + " 消息数量超时", [&](auto cb) { chatRepo->updateMessageStats(id, {}, drop(cb)); }},
      {"读取聊天 " + id + " 最新消息超时",
       [&](auto cb) { chatRepo->updateMessageStats(id, StatsValues{3, std::nullopt, std::nullopt}, drop(cb)); }},
      {"更新聊天 " + id + " 的统计信息超时",
       [&](auto cb) { chatRepo->updateMessageStats(id, StatsValues{3, "p", Json(5)}, drop(cb)); }},
      {"添加消息 m2 超时", [&](auto cb) { messageRepo->addMessage(Json{{"id", "m2"}, {"chatId", id}, {"timestamp", 2}}, drop(cb)); }},
      {"获取消息 m1 超时", [&](auto cb) { messageRepo->getMessage("m1", drop(cb)); }},
      {"获取聊天 " + id + " 消息列表超时", [&](auto cb) { messageRepo->getChatMessages(id, drop(cb)); }},
      {"更新消息 m1 超时", [&](auto cb) { messageRepo->updateMessage("m1", Json{{"content", "y"}}, drop(cb)); }},
      {"删除消息 zz 超时", [&](auto cb) { messageRepo->deleteMessage("zz", drop(cb)); }},
      {"删除聊天 other 消息超时", [&](auto cb) { messageRepo->deleteChatMessages("other", drop(cb)); }},
  };
  for (auto& c : cases) {
    auto r = wait<Done>(c.start);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.message(), c.expected);
    EXPECT_EQ(r.error().kind, StoreError::Kind::timeout);
  }
  // A write that finishes after its time-out still stands.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_TRUE(chats().get("fixed"));
  EXPECT_TRUE(messages().get("m2"));
  EXPECT_EQ(messages().get("m1")->at("content"), "y");

  // The user-message helper never fails: it answers with a result record.
  auto user = wait<Json>([&](auto cb) { messageRepo->createUserMessage(id, "hi", cb); }).value();
  EXPECT_EQ(user["success"], false);
  EXPECT_NE(user["error"].get<std::string>().find("超时"), std::string::npos);
}

}  // namespace
}  // namespace zv::storage
