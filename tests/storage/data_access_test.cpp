/*
 * Tests the chat and message data-access layer that sits over the object store. It covers chat
 * defaults, lookups and edits, deletion in one transaction, orphan cleanup at open, failure
 * records from a broken store, search checked against a plain scan, and live list subscriptions.
 * The fixture builds the repositories, defaults, search index and trash, then the two access
 * objects over them. Tests write raw rows straight into the fixture's tables and read them back
 * through the access objects, so each check shows what the access layer makes of stored data.
 * Live-list tests drive the fixture's event loop so that gathered deltas go out.
 */
#include "storage/data_access.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <unordered_map>

#include "storage/records.hpp"
#include "storage/storage.hpp"
#include "storage/text.hpp"
#include "storage/trash.hpp"
#include "storage_fixture.hpp"
#include "support/list_window.hpp"

namespace zv::storage {
namespace {

class DataAccessTest : public test::StoreFixture {
 protected:
  // Construction order matters: the message repository takes the chat repository, and
  // ChatDataAccess takes every object built before it. The search index is prepared before the
  // access object is built, the same order the rebuild test repeats.
  void SetUp() override {
    StoreFixture::SetUp();
    chatRepo = std::make_unique<ChatRepository>(*store);
    messageRepo = std::make_unique<MessageRepository>(*store, *chatRepo);
    defaults = std::make_unique<ChatDefaults>(kv);
    search = std::make_unique<SearchIndex>(*store);
    search->prepare();
    trash = std::make_unique<Trash>(*store, *chatRepo);
    chatData = std::make_unique<ChatDataAccess>(*chatRepo, *messageRepo, *defaults, *search, *trash);
    messageData = std::make_unique<MessageDataAccess>(*chatRepo, *messageRepo);
  }

  // Writes a minimal chat row carrying the fields the summary and sort code read, then lets fields
  // override or add keys. For example, putChat("a", {{"time", 5}}) stores time 5 and keeps updated
  // 1. Returns the row as written.
  Json putChat(const std::string& id, Json fields = Json::object()) {
    Json c = {{"id", id}, {"short", ""}, {"time", 1}, {"updated", 1}, {"lastMsgPreview", ""}, {"messageCount", 0}};
    for (auto it = fields.begin(); it != fields.end(); ++it) c[it.key()] = it.value();
    chats().put(c);
    return c;
  }

  // Backs ChatDefaults and is kept as a member so tests can inspect the exact stored string.
  MemoryKv kv;
  std::unique_ptr<ChatRepository> chatRepo;
  std::unique_ptr<MessageRepository> messageRepo;
  std::unique_ptr<ChatDefaults> defaults;
  std::unique_ptr<SearchIndex> search;
  std::unique_ptr<Trash> trash;
  std::unique_ptr<ChatDataAccess> chatData;
  std::unique_ptr<MessageDataAccess> messageData;
};

// On the first read of an empty kv, the full defaults object is written under kKey. A stored
// object with missing keys is merged over the defaults: with only systemPrompt stored, the other
// two fall back to "default" and 10. A setter writes the merged object back, here with
// historyMsgCount 4.
TEST_F(DataAccessTest, ChatDefaultsAreWrittenOnFirstReadAndMergedOverStoredFields) {
  EXPECT_EQ(defaults->state().dump(), R"({"systemPrompt":"","reasoningStrength":"default","historyMsgCount":10})");
  EXPECT_EQ(kv.values[ChatDefaults::kKey], defaults->state().dump());

  MemoryKv partial;
  partial.values[ChatDefaults::kKey] = R"({"systemPrompt":"be brief"})";
  ChatDefaults d(partial);
  EXPECT_EQ(d.systemPrompt(), "be brief");
  EXPECT_EQ(d.reasoningStrength(), "default");
  EXPECT_EQ(d.historyMsgCount(), 10);
  d.setHistoryMsgCount(4);
  EXPECT_EQ(parseJson(partial.values[ChatDefaults::kKey])->at("historyMsgCount"), 4);
}

// The cases run in order against one chat, so each expected value is what the earlier cases left
// behind. A symlink is stored as its canonical target. A missing path, a relative path, a file and
// the root are refused and leave the earlier folder in place. Null and the empty string both
// succeed and remove the key.
TEST_F(DataAccessTest, UpdateSetsOrClearsTheKnowledgeFolder) {
  putChat("c1");
  std::filesystem::create_directories(dir.path / "kb");
  std::filesystem::create_directory_symlink(dir.path / "kb", dir.path / "kb-link");
  const std::string real = std::filesystem::canonical(dir.path / "kb").string();
  // The fallback lets a removed key be told apart from an empty string.
  auto stored = [&] { return chats().get("c1")->value("knowledgeBasePath", std::string("<absent>")); };
  struct Case {
    Json value;
    bool success;
    std::string stored;
  } cases[] = {
      {(dir.path / "kb-link").string(), true, real},  // the real location is kept
      {(dir.path / "missing").string(), false, real},  // refused; the folder stays
      {"relative/path", false, real},
      {(dir.path / "zentrova.db").string(), false, real},  // a file
      {"/", false, real},
      {nullptr, true, "<absent>"},
      {(dir.path / "kb").string(), true, real},
      {"", true, "<absent>"},
  };
  for (const auto& c : cases) {
    Json r = chatData->updateChat("c1", Json{{"knowledgeBasePath", c.value}});
    EXPECT_EQ(r["success"], c.success) << c.value << " " << r;
    EXPECT_EQ(stored(), c.stored) << c.value;
  }
}

// The new chat carries the ChatDefaults values (10, "default", ""), starts unpinned, keeps the
// model passed in and has no updated field yet.
TEST_F(DataAccessTest, CreateChatTakesDefaults) {
  Json r = chatData->createChat("", std::nullopt, "llama3", "ollama");
  ASSERT_EQ(r["success"], true) << r;
  Json chat = r["chat"];
  EXPECT_EQ(chat["historyMsgCount"], 10);
  EXPECT_EQ(chat["reasoningStrength"], "default");
  EXPECT_EQ(chat["systemPrompt"], "");
  EXPECT_EQ(chat["pinned"], false);
  EXPECT_FALSE(chat.contains("updated"));
  EXPECT_EQ(chat["model"], "llama3");
}

// For a missing chat, getChat answers a failure record with a message and an errorKey. chatExists
// and getMessage instead answer success with exists false, so asking whether something exists is
// not treated as an error.
TEST_F(DataAccessTest, ChatLookups) {
  putChat("a");
  Json missing = chatData->getChat("zz");
  // The text is the core's own: the page words it from its code.
  EXPECT_EQ(missing, (Json{{"success", false}, {"error", "聊天不存在: zz"}, {"errorKey", "errors.chatMissing"}}));
  EXPECT_EQ(chatData->chatExists("zz"), (Json{{"success", true}, {"exists", false}}));
  EXPECT_EQ(chatData->getChatInfo("a")["chat"]["id"], "a");
  EXPECT_EQ(messageData->getMessage("zz"), (Json{{"success", true}, {"exists", false}}));
}

// With no other chat left, the answer is the string "0".
TEST_F(DataAccessTest, FindNextActiveChat) {
  putChat("only");
  EXPECT_EQ(chatData->findNextActiveChat("only"),
            (Json{{"success", true}, {"nextActiveChatId", "0"}}));
  putChat("older-change", {{"updated", 50}, {"lastMsgTime", 900}});
  // newer-change is picked with updated 60 over 50 even though its lastMsgTime is the smaller one,
  // so this choice follows updated.
  putChat("newer-change", {{"updated", 60}, {"lastMsgTime", 100}});
  Json r = chatData->findNextActiveChat("only");
  EXPECT_EQ(r["nextActiveChatId"], "newer-change");
  EXPECT_EQ(r["nextActiveChat"]["id"], "newer-change");
}

// Only known fields present in the patch are copied. short changes, time 99 is not applied, and
// fields absent from the patch keep their stored values. A present false is still applied.
TEST_F(DataAccessTest, UpdateChatCopiesOnlyKnownPresentFields) {
  putChat("a", {{"pinned", true}, {"knowledgeBasePath", "/kb"}});
  chatData->updateChat("a", Json{{"short", "t"}, {"time", 99}});
  Json stored = *chats().get("a");
  EXPECT_EQ(stored["pinned"], true);
  EXPECT_EQ(stored["time"], 1);
  EXPECT_EQ(stored["knowledgeBasePath"], "/kb");
  EXPECT_EQ(stored["short"], "t");
  chatData->updateChat("a", Json{{"pinned", false}});
  EXPECT_EQ(chats().get("a")->at("pinned"), false);
}

// Every requested id gets a key, and a chat without messages gets an empty array. Rows come in
// timestamp order ("a" at 1 before "b" at 2, though "a" was written second) and without their
// chatId. No ids gives an empty object.
TEST_F(DataAccessTest, MessagesByChatIds) {
  messages().putMany({Json{{"id", "b"}, {"chatId", "c1"}, {"content", "2"}, {"timestamp", 2}},
                      Json{{"id", "a"}, {"chatId", "c1"}, {"content", "1"}, {"timestamp", 1}}});
  Json r = messageData->getMessagesByChatIds({"c1", "c2"});
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["messagesByChat"]["c2"], Json::array());
  ASSERT_EQ(r["messagesByChat"]["c1"].size(), 2u);
  EXPECT_EQ(r["messagesByChat"]["c1"][0]["id"], "a");
  EXPECT_FALSE(r["messagesByChat"]["c1"][0].contains("chatId"));
  EXPECT_EQ(messageData->getMessagesByChatIds({})["messagesByChat"], Json::object());
}

TEST_F(DataAccessTest, DeleteChatRemovesChatAndMessages) {
  putChat("a");
  messages().put(Json{{"id", "m"}, {"chatId", "a"}, {"timestamp", 1}});
  EXPECT_EQ(chatData->deleteChat("a")["success"], true);
  EXPECT_EQ(chats().count(), 0u);
  EXPECT_EQ(messages().count(), 0u);
}

// The chat and its messages go in one transaction: a failure while the chat row is
// deleted leaves its messages too, never messages without their chat.
TEST_F(DataAccessTest, AFailedChatDeleteKeepsTheChatAndItsMessages) {
  putChat("a");
  for (int i = 0; i < 3; ++i) messages().put(Json{{"id", "m" + std::to_string(i)}, {"chatId", "a"}, {"timestamp", i}});
  // The version row points at chat "a" and its turn "m0", so it shows whether versions share the
  // transaction.
  auto versions = store->table("zv_messageVersions");
  versions.put(Json{{"id", "v1"}, {"chatId", "a"}, {"turn", "m0"}});
  bool fail = true;
  // The hook throws while the chat row is being changed, which fails the delete partway through
  // its transaction. The flag lets the second attempt run against the same data.
  store->addRowHook("zv_chats", [&](sql::Database&, std::int64_t) {
    if (fail) throw StoreError("injected failure");
  });
  Json failed = chatData->deleteChat("a");
  EXPECT_EQ(failed["success"], false) << failed;
  EXPECT_TRUE(chats().get("a"));
  EXPECT_EQ(messages().count(Query::on("chatId").equals("a")), 3u);
  EXPECT_TRUE(versions.get("v1"));
  fail = false;
  EXPECT_EQ(chatData->deleteChat("a")["success"], true);
  EXPECT_EQ(chats().count(), 0u);
  EXPECT_EQ(messages().count(), 0u);
  EXPECT_EQ(versions.count(), 0u);  // hidden versions of its turns go with it
}

// Messages whose chat is gone (an older version could be killed between its two
// deletes) are removed when storage opens; every other message stays.
TEST_F(DataAccessTest, OrphanMessagesAreRemovedAtOpen) {
  // Only messages naming a chat that does not exist are judged orphans.
  putChat("kept");
  messages().put(Json{{"id", "k1"}, {"chatId", "kept"}, {"timestamp", 1}});
  for (int i = 0; i < 50; ++i) messages().put(Json{{"id", "o" + std::to_string(i)}, {"chatId", "gone"}, {"timestamp", i}});
  messages().put(Json{{"id", "nochat"}, {"timestamp", 2}});  // not ours to judge
  auto versions = store->table("zv_messageVersions");
  versions.put(Json{{"id", "vk"}, {"chatId", "kept"}, {"turn", "k1"}});
  versions.put(Json{{"id", "vo"}, {"chatId", "gone"}, {"turn", "o1"}});
  // Opening a second StorageServices over the same database runs the cleanup. The results are read
  // through its own store.
  StorageServices storage(loop, *db, StoragePaths{dir.path.string(), dir.path.string()}, kv);
  ASSERT_TRUE(storage.open());
  auto table = storage.store.table("zv_messages");
  EXPECT_EQ(table.count(Query::on("chatId").equals("gone")), 0u);
  EXPECT_TRUE(table.get("k1"));
  EXPECT_TRUE(table.get("nochat"));
  // The two survivors are k1 and nochat; all 50 messages of "gone" are removed.
  EXPECT_EQ(table.count(), 2u);
  auto reopenedVersions = storage.store.table("zv_messageVersions");
  EXPECT_TRUE(reopenedVersions.get("vk"));
  EXPECT_FALSE(reopenedVersions.get("vo"));
}

// A store that cannot answer gives a failure record that carries the store's message.
TEST_F(DataAccessTest, AFailingStoreAnswersFailureRecords) {
  // Dropping both tables makes every call below reach a missing table. "no such table" is the
  // SQLite error text for that.
  putChat("a");
  db->exec("DROP TABLE zv_messages");
  db->exec("DROP TABLE zv_chats");
  // Ids never read before: a record read once may be answered from memory.
  std::vector<std::pair<const char*, Json>> cases = {
      {"getChat", chatData->getChat("b")},
      {"chatExists", chatData->chatExists("b")},
      {"getChatInfo", chatData->getChatInfo("b")},
      {"loadAllChats", chatData->loadAllChats()},
      {"createChat", chatData->createChat("", std::nullopt, std::nullopt, std::nullopt)},
      {"updateChat", chatData->updateChat("a", Json{{"short", "t"}})},
      {"deleteChat", chatData->deleteChat("a")},
      {"findNextActiveChat", chatData->findNextActiveChat("a")},
      {"getChatMessages", messageData->getChatMessages("a")},
      {"getMessagesByChatIds", messageData->getMessagesByChatIds({"a", "b"})},
      {"getMessage", messageData->getMessage("m")},
      {"deleteMessage", messageData->deleteMessage("m")},
  };
  // Each call must fail and pass the store's own message through.
  for (const auto& [name, r] : cases) {
    EXPECT_EQ(r["success"], false) << name << ": " << r;
    EXPECT_NE(r.value("error", std::string()).find("no such table"), std::string::npos) << name << ": " << r;
  }
}

// ---- Search ----

// The search as a plain scan over parsed records, the yardstick for the fast one.
Json referenceSearch(ObjectStore& store, const std::string& query, int limitOption, bool includeMessages) {
  // A blank or whitespace-only query gives no results. Matching is a case-insensitive substring
  // test on lowered text.
  std::string trimmed = trimText(query);
  if (trimmed.empty()) return Json::array();
  std::string needle = toLowerText(trimmed);
  // A limit below 1 is raised to 1, so 0 becomes 1, as SearchEdgeCases expects.
  std::size_t limit = static_cast<std::size_t>(std::max(1, limitOption));
  auto chats = store.table("zv_chats").all();
  std::unordered_map<std::string, Json> byId;
  for (const auto& c : chats) byId[c["id"]] = c;
  std::vector<Json> results;
  auto matches = [&](const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
      if (toLowerText(c).find(needle) != std::string::npos) return true;
    }
    return false;
  };
  // Chats are scanned first, in the table's order, and the scan stops once the limit is reached.
  for (const auto& c : chats) {
    if (matches(chatSearchCandidates(c))) results.push_back(c);
    if (results.size() >= limit) break;
  }
  // Messages are consulted only when the chats left room. They are walked newest timestamp first,
  // and each matching message adds its chat once. Messages without a string chatId, or whose chat
  // is gone, are skipped.
  if (includeMessages && results.size() < limit) {
    for (const auto& m : store.table("zv_messages").toArray(Query::on("timestamp").reversed())) {
      if (results.size() >= limit) break;
      if (!matches(messageSearchCandidates(m))) continue;
      auto chatId = m.value("chatId", Json());
      if (!chatId.is_string() || !byId.count(chatId)) continue;
      bool present = false;
      for (const auto& r : results) present = present || r["id"] == chatId;
      if (!present) results.push_back(byId[chatId]);
    }
  }
  // The stable sort keeps scan order among equal sort times, so the fast search must break ties in
  // the same way.
  std::stable_sort(results.begin(), results.end(),
                   [](const Json& a, const Json& b) { return chatSortTime(a) > chatSortTime(b); });
  if (results.size() > limit) results.resize(limit);
  Json ids = Json::array();
  for (const auto& r : results) ids.push_back(r["id"]);
  return ids;
}

// Reduces a searchChats answer to its ordered chat ids, the same shape referenceSearch returns.
Json resultIds(const Json& search) {
  Json ids = Json::array();
  for (const auto& r : search["results"]) ids.push_back(r["chat"]["id"]);
  return ids;
}

TEST_F(DataAccessTest, SearchEdgeCases) {
  for (int i = 0; i < 60; ++i) putChat("t" + std::to_string(100 + i), {{"short", "Project Alpha " + std::to_string(i)}, {"time", i}});
  putChat("old", {{"short", "unrelated"}, {"time", 1}});
  messages().put(Json{{"id", "m-old"}, {"chatId", "old"}, {"content", "the Zebra crossing"}, {"timestamp", 3}});
  putChat("img", {{"short", "pictures"}});
  messages().put(Json{{"id", "m-img"}, {"chatId", "img"}, {"content", Json{{"type", "image"}, {"imageId", 2}}}, {"timestamp", 4}});

  EXPECT_EQ(chatData->searchChats("   ")["results"].size(), 0u);
  EXPECT_EQ(chatData->searchChats("   ")["stats"]["searchTime"], 0);
  // Without options the limit is 50, so 60 matching chats give 50 results.
  EXPECT_EQ(chatData->searchChats("alpha")["results"].size(), 50u);
  EXPECT_EQ(chatData->searchChats("alpha", {3, true})["results"].size(), 3u);
  EXPECT_EQ(chatData->searchChats("alpha", {0, true})["results"].size(), 1u);
  // "zebra" appears only in a message, so switching messages off finds nothing.
  EXPECT_EQ(resultIds(chatData->searchChats("zebra")), Json::array({"old"}));
  EXPECT_EQ(resultIds(chatData->searchChats("zebra", {50, false})), Json::array());
  // A message whose content is only an image is found by this query text.
  EXPECT_EQ(resultIds(chatData->searchChats("图片消息")), Json::array({"img"}));
  EXPECT_TRUE(chatData->searchChats("alpha")["stats"]["searchTime"].is_number());

  // One or two characters at the very end of a text, or a whole text, are found; a pair
  // found nowhere finds nothing.
  putChat("ends", {{"short", "s"}});
  messages().put(Json{{"id", "m-ends"}, {"chatId", "ends"}, {"content", "Qz"}, {"timestamp", 5}});
  putChat("one", {{"short", "s"}});
  messages().put(Json{{"id", "m-one"}, {"chatId", "one"}, {"content", "K"}, {"timestamp", 6}});
  // One character at the end of "Qz" and the whole of "K" are found. "zq" finds nothing because no
  // text holds that pair.
  EXPECT_EQ(resultIds(chatData->searchChats("z", {50, true})), Json::array({"ends", "old"}));
  EXPECT_EQ(resultIds(chatData->searchChats("QZ", {50, true})), Json::array({"ends"}));
  EXPECT_EQ(resultIds(chatData->searchChats("k", {50, true})), Json::array({"one"}));
  EXPECT_EQ(resultIds(chatData->searchChats("zq", {50, true})), Json::array());

  // Clearing the chats empties their index; chats written afterwards are found.
  chats().clear();
  EXPECT_EQ(resultIds(chatData->searchChats("alpha", {50, false})), Json::array());
  putChat("again", {{"short", "Alpha again"}});
  EXPECT_EQ(resultIds(chatData->searchChats("alpha", {50, false})), Json::array({"again"}));
  EXPECT_EQ(resultIds(chatData->searchChats("al", {50, false})), Json::array({"again"}));
}

// A text table from before texts carried end marks is rebuilt, so short needles at the
// end of a text are found in a database written by an older build; a text table without
// its term list is indexed again, so short needles find what it held.
TEST_F(DataAccessTest, AnOldSearchTableIsRebuilt) {
  // The rows are indexed, then the access object and the index are destroyed so their tables can
  // be changed underneath them. The term list and text table are dropped, and a trigram table
  // filled with "qz" is put in their place.
  putChat("c", {{"short", "s"}});
  putChat("titled", {{"short", "Quokka notes"}, {"lastMsgPreview", "Wombat"}});
  messages().put(Json{{"id", "m"}, {"chatId", "c"}, {"content", "Qz"}, {"timestamp", 5}});
  search->refresh();
  chatData.reset();
  search.reset();
  store->db().exec("DROP TABLE zv_search_chat_terms");
  store->db().exec("DROP TABLE zv_search_text");
  // A trigram table cannot match needles shorter than three characters, which is why "z" and "wo"
  // are among the queries.
  store->db().exec("CREATE VIRTUAL TABLE zv_search_messages USING fts5(text, tokenize = 'trigram case_sensitive 1')");
  store->db().exec("INSERT INTO zv_search_messages (rowid, text) SELECT rowid, 'qz' FROM zv_messages");
  // With pending emptied, the new index must detect the layout itself during prepare().
  store->db().exec("DELETE FROM zv_search_pending");
  search = std::make_unique<SearchIndex>(*store);
  search->prepare();
  chatData = std::make_unique<ChatDataAccess>(*chatRepo, *messageRepo, *defaults, *search, *trash);
  EXPECT_EQ(resultIds(chatData->searchChats("z", {50, true})), Json::array({"c"}));
  EXPECT_EQ(resultIds(chatData->searchChats("quokka", {50, false})), Json::array({"titled"}));
  EXPECT_EQ(resultIds(chatData->searchChats("wo", {50, false})), Json::array({"titled"}));
  // After prepare nothing is left pending, and the trigram table has been removed.
  EXPECT_EQ(search->pendingCount(), 0u);
  sql::Statement old(store->db(), "SELECT count(*) FROM sqlite_schema WHERE name = 'zv_search_messages'");
  old.step();
  EXPECT_EQ(old.getInt(0), 0);
}

TEST_F(DataAccessTest, FastSearchEqualsAPlainScanOnGeneratedData) {
  // A fixed seed makes the generated data the same on every run.
  std::mt19937 rng(7);
  // The words mix case, CJK, emoji, a quote and the LIKE wildcards % and _, which must all match
  // literally.
  std::vector<std::string> words = {"apple", "Banana", "cherry", "数据库", "测试", "😀smile", "Zeta", "ab", "x\"y", "%_"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto phrase = [&] {
    std::string s;
    for (int i = 0, n = 1 + static_cast<int>(pick(4)); i < n; ++i) s += words[pick(words.size())] + " ";
    return s;
  };
  for (int c = 0; c < 120; ++c) {
    Json chat = {{"id", "chat-" + std::to_string(c)}, {"short", pick(3) ? phrase() : ""}, {"time", pick(1000)},
                 {"updated", pick(1000)}, {"lastMsgPreview", phrase()}};
    if (pick(2)) chat["lastMsgTime"] = pick(2000);
    if (pick(4) == 0) chat["systemPrompt"] = phrase();
    if (pick(5) == 0) chat["model"] = "Model-" + words[pick(words.size())];
    chats().put(chat);
  }
  for (int m = 0; m < 1500; ++m) {
    // Chat ids run up to 139 while only 0 to 119 exist, so some messages point at missing chats
    // and must be skipped.
    Json message = {{"id", "msg-" + std::to_string(m)}, {"chatId", "chat-" + std::to_string(pick(140))}};
    switch (pick(5)) {
      case 0: message["content"] = Json::array({Json{{"type", "image"}}, phrase()}); break;
      case 1: message["content"] = Json{{"type", "image"}}; break;
      default: message["content"] = phrase();
    }
    if (pick(3) == 0) message["thinkContent"] = phrase();
    if (pick(3) == 0) message["short"] = phrase();
    if (pick(20)) message["timestamp"] = pick(500);  // some messages have no timestamp
    messages().put(message);
  }
  // A few messages and chats change after the index was built, as while streaming and
  // as chats are renamed, deleted, added and emptied.
  search->refresh();
  for (int m = 0; m < 50; ++m) messages().update("msg-" + std::to_string(m), Json{{"content", phrase()}});
  for (int c = 0; c < 20; ++c) chats().update("chat-" + std::to_string(c), Json{{"short", phrase()}});
  for (int c = 20; c < 30; ++c) chats().update("chat-" + std::to_string(c), Json{{"lastMsgPreview", phrase()}});
  for (int c = 30; c < 40; ++c) chats().update("chat-" + std::to_string(c), Json{{"short", ""}, {"lastMsgPreview", ""}});
  for (int c = 40; c < 55; ++c) chats().remove("chat-" + std::to_string(c));
  for (int c = 120; c < 135; ++c) {
    chats().put(Json{{"id", "chat-" + std::to_string(c)}, {"short", phrase()}, {"time", pick(1000)},
                     {"updated", pick(1000)}, {"lastMsgPreview", phrase()}});
  }
  // Some queries carry leading or trailing spaces, which both searches trim.
  std::vector<std::string> queries = {"apple", "BANANA", "数据", "😀", "ab", "a", "x\"y", "%_", "图片消息", "多媒体",
                                      "消息", "model-", "zeta ", " cherry apple", "nothing-here", "e"};
  int nonEmpty = 0;
  // Through the indexes; short needles (every one too common) by a walk from the newest
  // message and chats (all too common) in key order; and the chat index's cut-off crossed
  // by the number of chats that match.
  struct Cutoffs {
    std::int64_t shortNeedleRows;
    std::int64_t chatRows;
  };
  // The three settings are: every path through the indexes, cut-offs of 0 that force the walks,
  // and a chat cut-off of 8 that the number of matching chats crosses.
  for (auto [shortNeedleRows, chatRows] : {Cutoffs{20000, 2000}, Cutoffs{0, 0}, Cutoffs{20000, 8}}) {
    search->setShortNeedleIndexedRows(shortNeedleRows);
    search->setChatIndexedRows(chatRows);
    for (const auto& q : queries) {
      for (int limit : {1, 5, 50}) {
        for (bool withMessages : {true, false}) {
          // Counts the non-empty reference answers, so the final check can show that matches were
          // really exercised.
          nonEmpty += referenceSearch(*store, q, limit, withMessages).empty() ? 0 : 1;
          EXPECT_EQ(resultIds(chatData->searchChats(q, {limit, withMessages})),
                    referenceSearch(*store, q, limit, withMessages))
              << "query '" << q << "' limit " << limit << " messages " << withMessages << " short rows "
              << shortNeedleRows << " chat rows " << chatRows;
        }
      }
    }
  }
  EXPECT_GT(nonEmpty, 180);  // the data really exercises the matching paths
}

// ---- Live lists ----

// Applies deltas the way the interface does and checks the result against a fresh query.
struct Mirror {
  // rows is the list rebuilt from deltas, and resets counts full replacements.
  std::vector<Json> rows;
  int resets = 0;
  void apply(const ListDelta& d) {
    if (d.reset) ++resets;
    zv::test::applyDelta(rows, d);
  }
};

// Runs the loop past the push interval, so every gathered delta has gone out.
void settle(Loop& loop) { loop.runUntil([] { return false; }, kLiveListPushInterval + std::chrono::milliseconds(10)); }

TEST_F(DataAccessTest, LiveListsFollowEveryWriteAndEqualAFreshQuery) {
  Mirror chatMirror;
  Mirror messageMirror;
  std::vector<Json> nextList;
  // The first callback receives whole lists and the second receives deltas; both must agree with a
  // fresh query.
  auto chatSub = chatData->subscribeChats({[&](const std::vector<Json>& l) { nextList = l; },
                                           [&](const ListDelta& d) { chatMirror.apply(d); }, nullptr});
  auto messageSub = messageData->subscribeChatMessages("c0", {nullptr, [&](const ListDelta& d) { messageMirror.apply(d); }, nullptr});
  // A single poll delivers the initial reset of each subscription.
  loop.poll();
  EXPECT_EQ(chatMirror.resets, 1);
  EXPECT_EQ(messageMirror.resets, 1);

  std::mt19937 rng(3);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Random puts, removes and clears over six chats and forty message ids, with some rows lacking
  // updated, lastMsgTime or timestamp.
  for (int step = 0; step < 200; ++step) {
    std::string chatId = "c" + std::to_string(pick(6));
    switch (pick(6)) {
      case 0: {
        Json c = {{"id", chatId}, {"short", "s"}, {"time", pick(50)}};
        if (pick(4)) c["updated"] = pick(50);
        if (pick(2)) c["lastMsgTime"] = pick(50);
        chats().put(c);
        break;
      }
      case 1: chats().remove(chatId); break;
      case 2:
      case 3: {
        Json m = {{"id", "m" + std::to_string(pick(40))}, {"chatId", chatId}, {"content", "t" + std::to_string(step)}};
        if (pick(8)) m["timestamp"] = pick(10);
        messages().put(m);
        break;
      }
      case 4: messages().remove("m" + std::to_string(pick(40))); break;
      default:
        if (pick(10) == 0) messages().clear();
    }
    // Checks at random steps and always at the last one, after settle has flushed everything
    // gathered.
    if (pick(3) == 0 || step == 199) {
      settle(loop);
      std::vector<Json> expectedChats;
      // The expected chat order is updated descending, then a stable sort by chatSortTime, in
      // summary form.
      for (const auto& c : chats().toArray(Query::on("updated").reversed())) expectedChats.push_back(toChatSummary(c));
      std::stable_sort(expectedChats.begin(), expectedChats.end(), [&](const Json& a, const Json& b) {
        return chatSortTime(a) > chatSortTime(b);
      });
      EXPECT_EQ(Json(chatMirror.rows), Json(expectedChats)) << "step " << step;
      EXPECT_EQ(Json(nextList), Json(expectedChats)) << "step " << step;
      std::vector<Json> expectedMessages;
      // c0's messages in [chatId+timestamp] index order, from minKey to maxKey.
      for (const auto& m : messages().toArray(Query::on("[chatId+timestamp]").between(Json::array({"c0", minKey()}), Json::array({"c0", maxKey()})))) {
        expectedMessages.push_back(normaliseMessage(m));
      }
      EXPECT_EQ(Json(messageMirror.rows), Json(expectedMessages)) << "step " << step;
    }
  }
  // After unsubscribing nothing more arrives.
  std::size_t before = messageMirror.rows.size();
  // Resetting the handle ends the subscription.
  messageSub.reset();
  messages().put(Json{{"id", "late"}, {"chatId", "c0"}, {"timestamp", 1}});
  settle(loop);
  EXPECT_EQ(messageMirror.rows.size(), before);
}

// A streamed answer rewrites one row hundreds of times a second: the first change goes
// out at once, the rest of the burst is gathered, and nothing is lost.
TEST_F(DataAccessTest, ABurstOfRewritesIsGatheredIntoFewDeltas) {
  messages().put(Json{{"id", "a"}, {"chatId", "c0"}, {"content", ""}, {"timestamp", 1}});
  Mirror mirror;
  int deltas = 0;
  auto sub = messageData->subscribeChatMessages("c0", {nullptr, [&](const ListDelta& d) {
                                                         mirror.apply(d);
                                                         if (!d.reset) ++deltas;
                                                       },
                                                       nullptr});
  // Quiet: the first list is out and a whole push interval has passed since, however slow
  // the machine was in getting there.
  ASSERT_TRUE(loop.runUntil([&] { return !mirror.rows.empty(); }));
  std::this_thread::sleep_for(kLiveListPushInterval + std::chrono::milliseconds(5));
  messages().update("a", Json{{"content", "first"}});
  // One poll is enough for the first change to arrive.
  loop.poll();
  EXPECT_EQ(deltas, 1) << "the first change of a quiet list goes out at once";
  EXPECT_EQ(mirror.rows.at(0)["content"], "first");
  const int writes = 100;
  std::string text;
  // A hundred rewrites, each followed by a poll, must yield fewer than 25 deltas while the final
  // content still equals the last text.
  for (int i = 0; i < writes; ++i) {
    text += "x";
    messages().update("a", Json{{"content", text}});
    loop.poll();
  }
  messages().put(Json{{"id", "b"}, {"chatId", "c0"}, {"content", "next"}, {"timestamp", 2}});
  loop.poll();
  settle(loop);
  EXPECT_LT(deltas, writes / 4);
  ASSERT_EQ(mirror.rows.size(), 2u);
  EXPECT_EQ(mirror.rows[0]["content"], text);
  EXPECT_EQ(mirror.rows[1]["id"], "b");
}

// A long conversation opens at its end: its newest rows from a question on first, then
// the whole list; a write in between is not lost.
TEST_F(DataAccessTest, ALongConversationSendsItsNewestRowsFirst) {
  // Roles cycle user, assistant, tool, and timestamps rise with i, so m1249 is the newest.
  const int total = 250;
  std::vector<Json> records;
  for (int i = 0; i < total; ++i) {
    const char* role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool");
    records.push_back(Json{{"id", "m" + std::to_string(1000 + i)}, {"chatId", "c0"}, {"role", role},
                           {"content", "text " + std::to_string(i)}, {"timestamp", 10 + i}});
  }
  messages().putMany(records);
  std::vector<ListDelta> deltas;
  Mirror mirror;
  auto sub = messageData->subscribeChatMessages("c0", {nullptr, [&](const ListDelta& d) {
                                                         deltas.push_back(d);
                                                         mirror.apply(d);
                                                       },
                                                       nullptr});
  ASSERT_TRUE(loop.runUntil([&] { return !deltas.empty(); }));
  const ListDelta& first = deltas[0];
  // The first delta is a partial reset of at most kFirstScreenMessages rows. It starts at a user
  // row and ends at the newest message.
  EXPECT_TRUE(first.reset && first.partial);
  ASSERT_FALSE(first.rows.empty());
  EXPECT_LE(first.rows.size(), MessageDataAccess::kFirstScreenMessages);
  EXPECT_EQ(first.rows.front()["role"], "user");
  EXPECT_EQ(first.rows.back()["id"], "m" + std::to_string(1000 + total - 1));
  // Written after the first screen went out, before the whole list.
  messages().put(Json{{"id", "late"}, {"chatId", "c0"}, {"role", "user"}, {"content", "late"}, {"timestamp", 5000}});
  settle(loop);
  ASSERT_GE(deltas.size(), 2u);
  EXPECT_TRUE(deltas[1].reset && !deltas[1].partial);
  std::vector<Json> expected;
  for (const auto& m : messages().toArray(Query::on("[chatId+timestamp]").between(Json::array({"c0", minKey()}), Json::array({"c0", maxKey()})))) {
    expected.push_back(normaliseMessage(m));
  }
  // 250 generated messages plus "late" make 251.
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(total + 1));
  EXPECT_EQ(Json(mirror.rows), Json(expected));

  // A short conversation gets its whole list in one message.
  std::vector<ListDelta> shortDeltas;
  messages().put(Json{{"id", "s1"}, {"chatId", "c1"}, {"role", "user"}, {"content", "x"}, {"timestamp", 1}});
  auto shortSub = messageData->subscribeChatMessages("c1", {nullptr, [&](const ListDelta& d) { shortDeltas.push_back(d); }, nullptr});
  settle(loop);
  ASSERT_EQ(shortDeltas.size(), 1u);
  EXPECT_TRUE(shortDeltas[0].reset && !shortDeltas[0].partial);
  EXPECT_EQ(shortDeltas[0].rows.size(), 1u);
}

TEST_F(DataAccessTest, EmptyChatIdYieldsAnEmptyListAndNoSubscription) {
  std::optional<std::vector<Json>> got;
  // The list callback gets the empty list even though no subscription is returned.
  auto sub = messageData->subscribeChatMessages("", {[&](const std::vector<Json>& l) { got = l; }, nullptr, nullptr});
  EXPECT_EQ(sub, nullptr);
  loop.poll();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace zv::storage
