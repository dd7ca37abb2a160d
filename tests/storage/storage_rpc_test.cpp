/*
 * Runs the storage JSON-RPC methods end to end. A fixture opens storage services over a temporary
 * database, registers the methods on an Rpc and connects one client whose outgoing frames are
 * parsed and kept in order. Each request goes in through handleMessage, and the loop runs until
 * the answer with the same id has been collected. Notifications are read back from the same
 * frames, so anything pushed since the last clear is visible. The tests cover live chat and
 * message deltas, named type errors, subscriptions ending with their client, replaying deltas into
 * a window, first screen before whole list, turn grouping and image methods.
 */
#include "storage/storage_rpc.hpp"

#include <gtest/gtest.h>

#include "storage/storage.hpp"
#include "storage/text.hpp"
#include "storage_fixture.hpp"
#include "util/rpc.hpp"

namespace zv::storage {
namespace {

class StorageRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<sql::Database>((dir.path / "zentrova.db").string());
    // The data directory and the temporary directory are kept apart, and kv is held in memory, so
    // each test starts empty.
    services = std::make_unique<StorageServices>(loop, *db, StoragePaths{dir.path.string(), temp.path.string()}, kv);
    ASSERT_TRUE(services->open());
    registerStorageMethods(rpc, loop, *services);
    // Every frame sent to this client lands in frames, answers and pushes alike. Each frame is
    // dereferenced after parsing, so the test relies on every frame being valid JSON.
    client = rpc.connect([this](std::string frame) { frames.push_back(*parseJson(frame)); });
  }

  // Clears frames first, so notifications() read after a call sees only what arrived while that
  // call ran. The call returns the answer's result, or its error object when there is no result.
  // If no answer came, the EXPECT fails and a null Json is returned.
  Json call(const std::string& method, Json params = Json::object()) {
    frames.clear();
    Json request = {{"jsonrpc", "2.0"}, {"id", ++nextId}, {"method", method}, {"params", params}};
    rpc.handleMessage(client, dumpJson(request));
    // Read after the pre-increment, so the third call of a test waits for id 3.
    int id = nextId;
    auto answered = [&] {
      for (const auto& f : frames) {
        if (f.contains("id") && f["id"] == id) return true;
      }
      return false;
    };
    EXPECT_TRUE(loop.runUntil(answered)) << method;
    for (const auto& f : frames) {
      if (f.contains("id") && f["id"] == id) return f.contains("result") ? f["result"] : f["error"];
    }
    return Json();
  }

  // Gives the params of each frame with this method, in arrival order, counting only frames since
  // the last clear.
  std::vector<Json> notifications(const std::string& method) {
    std::vector<Json> out;
    for (const auto& f : frames) {
      if (f.value("method", "") == method) out.push_back(f["params"]);
    }
    return out;
  }

  test::TempDir dir;
  test::TempDir temp;
  Loop loop;
  MemoryKv kv;
  Rpc rpc;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<StorageServices> services;
  ClientId client = 0;
  std::vector<Json> frames;
  int nextId = 0;
};

TEST_F(StorageRpcTest, ChatsAndLiveDeltas) {
  Json sub = call("chats.subscribe");
  ASSERT_EQ(sub["success"], true);
  // Lets the first push go out: a reset with no rows, because no chat exists yet.
  loop.poll();
  auto first = notifications("chats.changed");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["reset"], true);
  EXPECT_EQ(first[0]["rows"], Json::array());

  Json created = call("chats.create", {{"title", "Hello"}});
  ASSERT_EQ(created["success"], true) << created;
  std::string id = created["chat"]["id"];
  // The create call cleared frames, so this waits for the delta that carries the new chat.
  loop.runUntil([&] { return !notifications("chats.changed").empty(); });
  auto delta = notifications("chats.changed");
  ASSERT_FALSE(delta.empty());
  EXPECT_EQ(delta.back()["upserted"][0]["index"], 0);
  EXPECT_EQ(delta.back()["upserted"][0]["row"]["id"], id);

  EXPECT_EQ(call("chats.get", {{"id", id}})["chat"]["short"], "Hello");
  EXPECT_EQ(call("chats.search", {{"query", "hell"}})["results"][0]["chat"]["id"], id);
  // A missing id gives the JSON-RPC invalid-params code, not a success flag.
  EXPECT_EQ(call("chats.get", Json::object())["code"], -32602);  // bad params are JSON-RPC errors

  // After unsubscribing (or disconnecting) nothing more is pushed.
  call("chats.unsubscribe", {{"subscription", sub["subscription"]}});
  call("chats.update", {{"id", id}, {"changes", {{"short", "renamed"}}}});
  // The predicate is never true, so this runs one whole push interval plus 10 ms. Any push still
  // pending would have arrived by then.
  loop.runUntil([] { return false; }, kLiveListPushInterval + std::chrono::milliseconds(10));
  EXPECT_TRUE(notifications("chats.changed").empty());
}

// Each wrong-typed field must be refused with -32602. The message must name the field in quotes
// and must not leak the JSON library's exception text.
TEST_F(StorageRpcTest, WrongTypedChatFieldsAreRefusedByName) {
  std::string id = call("chats.create", {{"title", "Typed"}})["chat"]["id"];
  struct Case {
    const char* method;
    Json params;
    const char* field;
  } cases[] = {
      {"chats.update", {{"id", id}, {"changes", {{"historyMsgCount", "lots"}}}}, "historyMsgCount"},
      {"chats.update", {{"id", id}, {"changes", {{"pinned", "yes"}}}}, "pinned"},
      {"chats.update", {{"id", id}, {"changes", {{"temperature", Json::array({1})}}}}, "temperature"},
      {"chats.update", {{"id", id}, {"changes", {{"short", 5}}}}, "short"},
      {"chats.update", {{"id", id}, {"changes", {{"memoryTable", "x"}}}}, "memoryTable"},
      {"chats.create", {{"historyMsgCount", {{"a", 1}}}}, "historyMsgCount"},
  };
  for (const auto& c : cases) {
    Json answer = call(c.method, c.params);
    EXPECT_EQ(answer["code"], -32602) << answer;
    std::string message = answer.value("message", "");
    EXPECT_NE(message.find(std::string("\"") + c.field + "\""), std::string::npos) << message;
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
  }
  // Nothing of it was stored; right types and null still work.
  Json chat = call("chats.get", {{"id", id}})["chat"];
  // Still a number after the rejected "lots", so nothing from the refused updates was written.
  EXPECT_TRUE(chat["historyMsgCount"].is_number()) << chat;
  EXPECT_EQ(chat["short"], "Typed");
  // Null is accepted for temperature even though an array was refused.
  EXPECT_EQ(call("chats.update", {{"id", id}, {"changes", {{"historyMsgCount", 4}, {"temperature", nullptr}}}})["success"], true);
  EXPECT_EQ(call("chats.get", {{"id", id}})["chat"]["historyMsgCount"], 4);
}

TEST_F(StorageRpcTest, MessageSubscriptionEndsWithItsClient) {
  std::string chatId = call("chats.create")["chat"]["id"];
  call("messages.subscribe", {{"chatId", chatId}});
  loop.poll();
  // Drops the initial reset, so exactly one push is expected for the new message.
  frames.clear();
  EXPECT_EQ(services->messages.createUserMessage(chatId, "hi")["success"], true);
  loop.runUntil([&] { return !notifications("messages.changed").empty(); });
  auto pushed = notifications("messages.changed");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["upserted"][0]["row"]["content"], "hi");
  // The pushed row leaves out chatId, which the subscription already implies.
  EXPECT_FALSE(pushed[0]["upserted"][0]["row"].contains("chatId"));
  rpc.disconnect(client);
  frames.clear();
  services->messages.createUserMessage(chatId, "again");
  // A fixed 50 ms wait, because after disconnect nothing should arrive for a predicate to wait on.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(frames.empty());
}

// A window applying the pushed deltas holds exactly what the store holds, through a large
// answer's whole life: rows written out as text, pieces appended, the finished row with
// the response messages twice, a removal.
TEST_F(StorageRpcTest, AWindowsCopyOfAConversationIsWhatTheStoreHolds) {
  std::string chatId = call("chats.create")["chat"]["id"];
  call("messages.subscribe", {{"chatId", chatId}});
  std::vector<Json> window;
  std::size_t applied = 0;
  // Pieces are stored beside the row until it settles: the store is compared when it holds them.
  auto settle = [&](bool compare = true) {
    // Three push intervals give every pending delta time to go out.
    loop.runUntil([] { return false; }, kLiveListPushInterval * 3);
    for (; applied < frames.size(); ++applied) {
      const Json& f = frames[applied];
      if (f.value("method", "") != "messages.changed") continue;
      const Json& d = f["params"];
      // A reset replaces the window with the rows it sends.
      if (d.value("reset", false)) {
        window = d["rows"].get<std::vector<Json>>();
        continue;
      }
      // Removed ids and every upserted id are all dropped before any insert, so each index counts
      // positions in the list as it ends up.
      auto drop = [&](const Json& id) { std::erase_if(window, [&](const Json& r) { return r["id"] == id; }); };
      for (const auto& id : d["removed"]) drop(id);
      for (const auto& u : d["upserted"]) drop(u["row"]["id"]);
      for (const auto& u : d["upserted"]) window.insert(window.begin() + u["index"].get<std::ptrdiff_t>(), u["row"]);
      // An appended entry adds text to one field of a row that is already there; appending to an
      // absent row fails the test.
      for (const auto& a : d.value("appended", Json::array())) {
        auto row = std::find_if(window.begin(), window.end(), [&](const Json& r) { return r["id"] == a["id"]; });
        ASSERT_NE(row, window.end());
        (*row)[a["field"].get<std::string>()] = (*row)[a["field"].get<std::string>()].get<std::string>() + a["text"].get<std::string>();
      }
    }
    // Settling with compare false skips the store check. While pieces sit beside the row, the
    // stored messages do not yet contain them.
    if (!compare) return;
    Json stored = services->messageData.getChatMessages(chatId);
    ASSERT_EQ(stored["success"], true);
    EXPECT_TRUE(Json(window) == stored["messages"]);
  };
  settle();
  std::string question = services->messages.createUserMessage(chatId, "hi")["message"]["id"];
  ASSERT_TRUE(services->messages.createMessageFromObject(
      chatId, Json{{"id", "a"}, {"content", ""}, {"role", "assistant"}, {"status", "waiting"}, {"timestamp", storage::nowMs() + 10}}));
  settle();
  std::string text;
  // Grows the text to at least 262144 bytes with quotes, a backslash, multibyte characters, a tab
  // and a newline, so escaping is exercised across a large row.
  for (int i = 0; text.size() < (256u << 10); ++i) text += "line " + std::to_string(i) + " \"quoted\" \\ 字 🎉\t\n";
  ASSERT_TRUE(services->messages.updateMessage("a", Json{{"content", text}, {"status", "generating"}}));
  settle();
  for (const char* piece : {" more", " and\nmore"}) {
    StreamedPiece p;
    p.content = piece;
    p.status = "generating";
    ASSERT_TRUE(services->messages.appendStreamed("a", p));
    text += piece;
  }
  settle(false);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_TRUE(window[1]["content"] == text);
  Json response = Json::array({{{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}});
  ASSERT_TRUE(services->messages.updateMessage(
      "a", Json{{"content", text}, {"status", "completed"}, {"raw", {{"id", "r1"}, {"messages", response}}}, {"messages", response}}));
  settle();
  ASSERT_EQ(window.size(), 2u);
  EXPECT_TRUE(window[1]["content"] == text);
  // Checks that the response messages are kept whole both inside raw and in the row's own field.
  EXPECT_TRUE(window[1]["raw"]["messages"] == window[1]["messages"]);
  ASSERT_TRUE(services->messages.deleteMessage(question));
  settle();
  EXPECT_EQ(window.size(), 1u);
}

// A long conversation's first screen goes out before the whole list is read, and the
// whole list waits for the transport to say that the first screen has left.
TEST_F(StorageRpcTest, WholeListWaitsUntilTheFirstScreenHasLeft) {
  std::string chatId = "long";
  // Chat and messages are written straight into the store tables. The 300 messages have ids m1000
  // to m1299, timestamps 1000 to 1299, and even positions are questions.
  services->store.table("zv_chats").put(Json{{"id", chatId}, {"updated", 1}, {"time", 1}});
  std::vector<Json> stored;
  for (int i = 0; i < 300; ++i) {
    stored.push_back(Json{{"id", "m" + std::to_string(1000 + i)}, {"chatId", chatId}, {"content", "text " + std::to_string(i)},
                          {"role", i % 2 ? "assistant" : "user"}, {"status", "completed"}, {"timestamp", 1000 + i}});
  }
  services->store.table("zv_messages").putMany(std::move(stored));

  std::vector<Json> received;
  std::vector<std::function<void()>> waiting;
  // The second callback receives the step to run once the transport has taken the frames. It is
  // stored and not run, like a socket that has not drained.
  ClientId slow = rpc.connect([&](std::string frame) { received.push_back(*parseJson(frame)); },
                              [&](std::function<void()> fn) { waiting.push_back(std::move(fn)); });
  rpc.handleMessage(slow, dumpJson(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "messages.subscribe"},
                                        {"params", {{"chatId", chatId}}}}));
  loop.runUntil([&] { return !waiting.empty(); });
  loop.runUntil([] { return false; }, std::chrono::milliseconds(30));
  ASSERT_EQ(received.size(), 2u) << "only the answer and the first screen before the socket took them";
  EXPECT_EQ(received[0]["result"]["success"], true);
  EXPECT_EQ(received[1]["params"]["partial"], true);
  // The first screen is the newest 100 rows, m1200 through m1299, and it ends at the last message.
  EXPECT_EQ(received[1]["params"]["rows"].size(), 100u);
  EXPECT_EQ(received[1]["params"]["rows"].back()["id"], "m1299");

  // The first screen comes grouped: it starts at a question, one turn per question.
  const Json& firstTurns = received[1]["params"]["turns"];
  // m1200 is at an even position, so it is a question; 100 rows pair into 50 turns, each with its
  // answer as final.
  ASSERT_EQ(firstTurns.size(), 50u);
  EXPECT_EQ(firstTurns[0]["userMessageId"], "m1200");
  EXPECT_EQ(firstTurns[0]["finalAssistantId"], "m1201");

  ASSERT_EQ(waiting.size(), 1u);
  // Running the held callback is what releases the whole list, and it goes out at once.
  waiting[0]();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_FALSE(received[2]["params"].contains("partial"));
  EXPECT_EQ(received[2]["params"]["rows"].size(), 300u);
  const Json& turns = received[2]["params"]["turns"];
  ASSERT_EQ(turns.size(), 150u);
  // 300 rows make 150 turns; the last holds the question m1298 and its answer m1299.
  EXPECT_EQ(turns[149]["messageIds"], Json::array({"m1298", "m1299"}));
}

// The turn grouping goes out with the rows it groups: with the whole list, and with a delta
// only when the list's shape changed, as the turns from the first one that changed.
TEST_F(StorageRpcTest, TurnsGoOutWithTheRowsWhenTheirShapeChanges) {
  std::string chatId = "grouped";
  services->store.table("zv_chats").put(Json{{"id", chatId}, {"updated", 1}, {"time", 1}});
  // Fields in extra override the defaults, for example status "waiting" and content "".
  auto message = [&](const std::string& id, const char* role, int ts, Json extra = Json::object()) {
    Json m{{"id", id}, {"chatId", chatId}, {"content", "text"}, {"role", role}, {"status", "completed"}, {"timestamp", ts}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  auto table = services->store.table("zv_messages");
  table.putMany({message("u1", "user", 1), message("a1", "assistant", 2), message("u2", "user", 3)});
  call("messages.subscribe", {{"chatId", chatId}});
  loop.runUntil([&] { return !notifications("messages.changed").empty(); });
  Json whole = notifications("messages.changed").at(0);
  // u2 has no answer yet, so its turn has no finalAssistantId.
  EXPECT_EQ(whole["turns"], Json::parse(R"([
      {"id":"u1","userMessageId":"u1","stepIds":[],"messageIds":["u1","a1"],"finalAssistantId":"a1"},
      {"id":"u2","userMessageId":"u2","stepIds":[],"messageIds":["u2"]}])"));

  // Clears frames, then waits for the next messages.changed push and returns its params.
  auto nextDelta = [&] {
    frames.clear();
    EXPECT_TRUE(loop.runUntil([&] { return !notifications("messages.changed").empty(); }));
    return notifications("messages.changed").at(0);
  };
  table.put(message("a2", "assistant", 4, {{"status", "waiting"}, {"content", ""}}));
  Json answer = nextDelta();
  // The new answer joins turn 1 (u2), so turns are sent from index 1 onward and turn 0 is not
  // resent.
  EXPECT_EQ(answer["turnsFrom"], 1);
  EXPECT_EQ(answer["turns"], Json::parse(
      R"([{"id":"u2","userMessageId":"u2","stepIds":[],"messageIds":["u2","a2"],"finalAssistantId":"a2"}])"));

  // A rewrite of the answer's text: the row again, no grouping.
  table.put(message("a2", "assistant", 4, {{"status", "generating"}, {"content", "Hello"}}));
  Json streamed = nextDelta();
  EXPECT_EQ(streamed["upserted"].size(), 1u);
  // Only text and status changed, so the turn shape is the same and no grouping is sent.
  EXPECT_FALSE(streamed.contains("turns"));
  EXPECT_FALSE(streamed.contains("turnsFrom"));

  // Reasoning makes the answer a step.
  table.put(message("a2", "assistant", 4, {{"thinkContent", "because"}, {"content", "Hello"}}));
  Json reasoned = nextDelta();
  // Adding thinkContent moves a2 into stepIds, which changes the shape of turn 1.
  EXPECT_EQ(reasoned["turnsFrom"], 1);
  EXPECT_EQ(reasoned["turns"][0]["stepIds"], Json::array({"a2"}));
}

TEST_F(StorageRpcTest, ImagesOverTheBridge) {
  // The data string must come back unchanged from images.read.
  Json added = call("images.add", {{"name", "a.png"}, {"mimeType", "image/png"}, {"data", "UE5H"}});
  ASSERT_EQ(added["success"], true) << added;
  auto id = added["id"];
  EXPECT_EQ(call("images.read", {{"id", id}})["data"], "UE5H");
  std::string url = call("images.url", {{"id", id}})["url"];
  EXPECT_EQ(url.rfind("zentrova-file://local/data/images/", 0), 0u);
  EXPECT_TRUE(call("images.openPath", {{"id", id}})["path"].is_string());
  // Data that cannot be read as image data is refused as invalid params.
  EXPECT_EQ(call("images.add", {{"data", "***"}})["code"], -32602);
  EXPECT_EQ(call("images.delete", {{"id", id}})["success"], true);
  // After deletion the url is null and not an error.
  EXPECT_EQ(call("images.url", {{"id", id}})["url"], nullptr);
  // The image cache is keyed by the source URL.
  EXPECT_EQ(call("imageCache.put", {{"url", "https://x/y.png"}, {"data", "QUJD"}, {"mimeType", "image/png"}})["success"], true);
  EXPECT_EQ(call("imageCache.get", {{"url", "https://x/y.png"}})["entry"]["data"], "QUJD");
}

}  // namespace
}  // namespace zv::storage
