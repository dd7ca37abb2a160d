#include "storage/stream_appends.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/database_file.hpp"
#include "storage/records.hpp"
#include "storage/storage.hpp"
#include "storage_fixture.hpp"
#include "support/list_window.hpp"

namespace zv::storage {
namespace {

// The real storage services over a data directory that can be closed without any
// goodbye (as a crash would) and opened again.
class StreamAppendsTest : public ::testing::Test {
 public:
  void SetUp() override { open(); }

  void open() {
    services.reset();
    db.reset();
    db = openDatabaseFile(dir.path.string());
    services = std::make_unique<StorageServices>(loop, *db, StoragePaths{dir.path.string(), dir.path.string()}, kv);
    ASSERT_TRUE(services->open());
  }

  void seedAnswer(const std::string& content = "") {
    services->store.table("zv_chats").put(Json{{"id", "c"}, {"updated", 1}, {"time", 1}});
    services->store.table("zv_messages").put(Json{{"id", "q"}, {"chatId", "c"}, {"content", "question"}, {"role", "user"},
                                                 {"status", "completed"}, {"timestamp", 1}});
    services->store.table("zv_messages").put(Json{{"id", "a"}, {"chatId", "c"}, {"content", content}, {"role", "assistant"},
                                                 {"status", "generating"}, {"timestamp", 2}});
  }

  bool append(const std::string& id, std::string content, std::string think = "", std::string status = "generating") {
    auto result =
        services->messages.appendStreamed(id, StreamedPiece{std::move(content), std::move(think), std::move(status)});
    EXPECT_TRUE(result) << result.message();
    return result && result.value();
  }

  void update(const std::string& id, Json changes) {
    EXPECT_TRUE(services->messages.updateMessage(id, std::move(changes)));
  }

  Json stored(const std::string& id) { return *services->store.table("zv_messages").get(id); }

  std::int64_t rowsBeside() {
    sql::Statement st(*db, "SELECT count(*) FROM zv_stream_appends");
    st.step();
    return st.getInt(0);
  }

  test::TempDir dir;
  Loop loop;
  MemoryKv kv;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<StorageServices> services;
};

// Pieces stored beside the message come back into it after a crash, once, whatever
// happened to the message in between.
TEST_F(StreamAppendsTest, WhatWasAcknowledgedComesBackAfterACrash) {
  struct Case {
    const char* name;
    std::function<void(StreamAppendsTest&)> between;  // after the pieces, before the crash
    std::string storedBefore;                          // the message's text before the crash
    std::string content;                               // and after the restart
    std::string status;
  };
  const std::vector<Case> cases = {
      {"nothing", [](StreamAppendsTest&) {}, "Hello", "Hello, world and more", "generating"},
      {"a status-only write takes the text along",
       [](StreamAppendsTest& t) { t.update("a", Json{{"status", "error"}, {"errorMsg", "boom"}}); },
       "Hello, world and more", "Hello, world and more", "error"},
      {"the final whole text replaces the pieces",
       [](StreamAppendsTest& t) { t.update("a", Json{{"content", "Hello, world"}, {"status", "completed"}}); },
       "Hello, world", "Hello, world", "completed"},
      {"another field written by someone else",
       [](StreamAppendsTest& t) { t.services->store.table("zv_messages").update("a", Json{{"model", "m"}}); },
       "Hello", "Hello, world and more", "generating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services->store.table("zv_messages").clear();
    seedAnswer("Hello");
    ASSERT_TRUE(append("a", ","));
    ASSERT_TRUE(append("a", " world"));
    ASSERT_TRUE(append("a", " and more"));
    EXPECT_EQ(stored("a")["content"], "Hello") << "pieces are stored beside the message, not in it";
    c.between(*this);
    EXPECT_EQ(stored("a")["content"], c.storedBefore);
    open();  // no goodbye: as after kill -9
    Json after = stored("a");
    EXPECT_EQ(after["content"], c.content);
    EXPECT_EQ(after["status"], c.status);
    EXPECT_EQ(rowsBeside(), 0);
  }
}

TEST_F(StreamAppendsTest, ReasoningAndTextGrowSideBySide) {
  seedAnswer();
  ASSERT_TRUE(append("a", "", "Let me", "thinking"));
  ASSERT_TRUE(append("a", "", " think", "thinking"));
  ASSERT_TRUE(append("a", "Answer", "", "generating"));
  ASSERT_TRUE(append("a", " text", " more", "generating"));
  open();
  Json after = stored("a");
  EXPECT_EQ(after["content"], "Answer text");
  EXPECT_EQ(after["thinkContent"], "Let me think more");
  EXPECT_EQ(after["status"], "generating");
}

// The message is rewritten only when the text beside it has grown as long as the text in
// it: a long answer is rewritten a few times, not once per piece.
TEST_F(StreamAppendsTest, TheMessageIsRewrittenSeldom) {
  seedAnswer();
  int rewrites = 0;
  services->store.onWrite(
      [&](const Change& c) {
        if (c.table->name == "zv_messages" && c.key == "a") ++rewrites;
      },
      [] {});
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    std::string piece = "word" + std::to_string(i % 10) + " ";
    expected += piece;
    ASSERT_TRUE(append("a", piece));
  }
  EXPECT_LE(rewrites, 12) << "rewrites of a " << expected.size() << "-byte answer";
  EXPECT_GE(stored("a")["content"].get<std::string>().size() * 2, expected.size());
  open();
  EXPECT_EQ(stored("a")["content"], expected);
}

// A window's copy of the answer follows every piece, rewrites of the message included, and
// once its row went out the window gets only the text added (not the row again), except
// while the text still makes the message's preview.
TEST_F(StreamAppendsTest, WindowsSeeEveryPieceAsTheTextItAdds) {
  struct Piece {
    std::string content, think;
  };
  struct Case {
    const char* name;
    std::string seed;
    bool ownPreview;  // the message has its own `short`
    std::vector<Piece> pieces;
    int wholeRowsAtMost;  // rows sent whole for the answer after the first piece
  };
  std::vector<Piece> many;
  for (int i = 0; i < 600; ++i) many.push_back({"word" + std::to_string(i % 10) + " ", i % 7 ? "" : "hm "});
  // Characters of three and four bytes: the preview (50 units) settles at a different byte
  // length than it is counted in.
  std::vector<Piece> wide;
  for (int i = 0; i < 120; ++i) wide.push_back({i % 3 ? "\u6c49\u5b57" : "\U0001F600", ""});
  const std::vector<Case> cases = {
      {"short text: the preview changes, rows go whole", "Hello", false, {{",", ""}, {" world", ""}, {"!", ""}}, 3},
      {"own preview: only the text", "Hello", true, {{",", ""}, {" world", ""}, {"!", ""}}, 1},
      {"past the preview, reasoning too, through rewrites", std::string(60, 'x'), false, many, 10},
      {"growing past the preview in wide characters", "", false, wide, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services->store.table("zv_messages").clear();
    seedAnswer(c.seed);
    if (c.ownPreview) services->store.table("zv_messages").update("a", Json{{"short", "own"}});
    std::vector<Json> shown;
    bool listed = false;
    int wholeRows = 0;
    int appendedTexts = 0;
    ListObserver observer;
    observer.delta = [&](const ListDelta& d) {
      if (d.reset && !d.partial) listed = true;
      for (const auto& [index, row] : d.upserted) wholeRows += row["id"] == "a";
      appendedTexts += static_cast<int>(d.appended.size());
      zv::test::applyDelta(shown, d);
    };
    auto list = services->messageData.subscribeChatMessages("c", observer);
    ASSERT_TRUE(loop.runUntil([&] { return listed; }));
    std::string content = c.seed, think;
    auto shownAnswer = [&] {
      for (const auto& row : shown)
        if (row["id"] == "a") return row;
      return Json::object();
    };
    auto windowHasIt = [&] {
      Json shownNow = shownAnswer();
      return shownNow.value("content", "") == content && shownNow.value("thinkContent", "") == think;
    };
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& p = c.pieces[i];
      content += p.content;
      think += p.think;
      ASSERT_TRUE(append("a", p.content, p.think));
      loop.poll();  // pieces come from the network, each on a loop turn of its own
      // Now and then the window catches up and the gathering interval passes, so that the
      // next piece goes out on its own. Waiting for what the window shows, not for a time
      // alone: a loaded machine may run a due push late.
      if (i % 5 == 0) {
        ASSERT_TRUE(loop.runUntil(windowHasIt));
        loop.runUntil([] { return false; }, kLiveListPushInterval + std::chrono::milliseconds(10));
      }
      if (i == 0) wholeRows = 0;
    }
    ASSERT_TRUE(loop.runUntil(windowHasIt));
    Json answer = shownAnswer();
    EXPECT_EQ(answer.value("content", ""), content);
    EXPECT_EQ(answer.value("thinkContent", ""), think);
    // The row as the window has it is the row of the message as it stands.
    Json expected = normaliseMessage(stored("a"));
    expected["content"] = content;
    if (!think.empty()) expected["thinkContent"] = think;
    expected["short"] = c.ownPreview ? "own" : displayShortText(content);
    EXPECT_EQ(answer, expected);
    EXPECT_LE(wholeRows, c.wholeRowsAtMost);
    if (c.ownPreview || c.pieces.size() > 100) {
      EXPECT_GT(appendedTexts, 0);
    }
  }
}

TEST_F(StreamAppendsTest, ADeletedMessageTakesItsPiecesAlong) {
  const std::vector<std::pair<const char*, std::function<void(StreamAppendsTest&)>>> removals = {
      {"deleted", [](StreamAppendsTest& t) { EXPECT_TRUE(t.services->messages.deleteMessage("a")); }},
      {"every message cleared", [](StreamAppendsTest& t) { t.services->store.table("zv_messages").clear(); }},
  };
  for (const auto& [name, remove] : removals) {
    SCOPED_TRACE(name);
    seedAnswer("Hello");
    ASSERT_TRUE(append("a", ", world"));
    remove(*this);
    EXPECT_EQ(rowsBeside(), 0);
    EXPECT_FALSE(append("a", " again"));
    EXPECT_FALSE(services->store.table("zv_messages").get("a"));
    EXPECT_EQ(rowsBeside(), 0);
  }
}

// A writer killed at a random point of a long answer: after the restart the message holds
// at least every acknowledged piece, in order, and nothing twice.
[[noreturn]] void streamer(const std::string& dataDir, int fd) {
  Loop loop;
  MemoryKv kv;
  auto db = openDatabaseFile(dataDir);
  StorageServices storage(loop, *db, StoragePaths{dataDir, dataDir}, kv);
  if (!storage.open()) _exit(2);
  for (int i = 1;; ++i) {
    auto r = storage.messages.appendStreamed("a", StreamedPiece{"<" + std::to_string(i) + ">", "", "generating"});
    loop.poll();
    if (!r || !r.value()) _exit(3);
    if (write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
  }
}

TEST_F(StreamAppendsTest, KilledMidStreamKeepsTheAcknowledgedText) {
  seedAnswer();
  services.reset();
  db.reset();
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      streamer(dir.path.string(), fds[1]);
    }
    close(fds[1]);
    int acked = 0;
    int value = 0;
    int target = 300 + round * 211;
    while (acked < target && read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acked = value;
    kill(pid, SIGKILL);
    while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acked = value;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "streamer stopped by itself: " << status;

    open();
    std::string content = stored("a")["content"];
    // Every round appends <1><2>... after what the rounds before left.
    std::string expected;
    for (int i = 1; i <= acked; ++i) expected += "<" + std::to_string(i) + ">";
    auto at = content.rfind("<1>");
    ASSERT_NE(at, std::string::npos);
    std::string thisRound = content.substr(at);
    EXPECT_EQ(thisRound.substr(0, expected.size()), expected) << "round " << round;
    // Beyond the acknowledged text at most the one piece in flight was stored.
    EXPECT_LE(thisRound.size(), expected.size() + 8) << "round " << round;
    EXPECT_EQ(rowsBeside(), 0);
    services.reset();
    db.reset();
  }
  open();
}

}  // namespace
}  // namespace zv::storage
