// Imports against real stores: the program's own export carried to a second data
// directory, a ChatGPT zip, providers with sealed keys, a second import that adds
// nothing, and files or writes that fail without leaving anything behind.
#include "app/import_service.hpp"

#include <gtest/gtest.h>

#include "app/file_chooser.hpp"
#include "app/import_rpc.hpp"
#include "import_fixture.hpp"
#include "providers/provider_service.hpp"
#include "storage/database_file.hpp"
#include "storage/kv_access.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "storage/storage_fixture.hpp"
#include "storage/text.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"
#include "util/secret_store.hpp"
#include "util/worker_pool.hpp"
#include "zip_fixture.hpp"

namespace zv::app {
namespace {

// Legacy key-value source that holds nothing: get finds no key for any name and remove does
// nothing.
struct NoLegacy : providers::LegacyKv {
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void remove(const std::string&) override {}
};
// In-memory selection settings. A key that was never set reads as the empty string, so the
// provider test can tell whether anything was chosen yet.
struct Selection : providers::SelectionSettings {
  // std::less<> makes the map transparent, so find in get takes the string_view directly without
  // building a std::string.
  std::map<std::string, std::string, std::less<>> values;
  std::string get(std::string_view key) const override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  // The key is copied into a std::string because the map owns its keys and the caller's view may
  // not outlive the call.
  void set(std::string_view key, const std::string& value) override { values[std::string(key)] = value; }
};

// One data directory with the services an import touches.
struct DataDir {
  // Members are built in declaration order, not initializer order. So dir exists before db opens
  // its file, and kv, legacy and selection exist before anything holds references to them. The
  // comma expression runs storage.open() before storage.store is handed to ProviderService.
  explicit DataDir(Loop& loop, ImportLimits limits = {})
      : db(storage::openDatabaseFile(dir.path.string())),
        storage(loop, *db, {dir.path.string(), dir.path.string()}, kv),
        secrets(dir.path.string(), false),
        providers((storage.open(), storage.store), legacy, selection, &secrets),
        workers(loop, 1),
        imports(ImportDeps{loop, storage, providers, workers, dir.path.string(), limits}) {
    // EXPECT rather than ASSERT inside a constructor, so a failed provider init is reported and
    // the test carries on.
    EXPECT_TRUE(providers.init());
  }

  // Reads the chats table straight from the store, not through the services, so the tests check
  // what was really written.
  std::vector<Json> chats() { return storage.store.table(storage::tables::chats).all(); }
  // Ranges over the compound [chatId+timestamp] index from (chatId, minKey) to (chatId, maxKey).
  // This yields every message of one chat in timestamp order, and the first test relies on that
  // order when it checks user before assistant.
  std::vector<Json> messagesOf(const std::string& chatId) {
    return storage.store.table(storage::tables::messages)
        .toArray(storage::Query::on("[chatId+timestamp]")
                     .between(Json::array({chatId, storage::minKey()}), Json::array({chatId, storage::maxKey()})));
  }

  // Declared first so the directory exists before db and storage use its path.
  storage::test::TempDir dir;
  storage::MemoryKv kv;
  // storage keeps a reference to *db. db is declared before storage, so it is destroyed after
  // storage.
  std::unique_ptr<sql::Database> db;
  storage::StorageServices storage;
  SecretStore secrets;
  NoLegacy legacy;
  Selection selection;
  providers::ProviderService providers;
  // One worker thread.
  WorkerPool workers;
  // Declared last because its ImportDeps refer to loop, storage, providers and workers.
  ImportService imports;
};

class ImportServiceTest : public ::testing::Test {
 protected:
  // A failed stage result is returned unchanged, so callers can read its errorKey just as they
  // would from a failed preview.
  Json preview(DataDir& d, const std::string& path) {
    Json staged = d.imports.stageFile(path);
    if (!staged.value("success", false)) return staged;
    return previewStaged(d, staged["importId"].get<std::string>());
  }
  // preview answers through a callback, so the loop runs until it fires. On a timeout the EXPECT
  // fails and a null Json comes back.
  Json previewStaged(DataDir& d, const std::string& id) {
    std::optional<Json> result;
    d.imports.preview(id, [&](Json r) { result = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    return result.value_or(Json());
  }
  // Stage, preview and apply in one go. Unlike preview, apply returns its result directly.
  Json importFile(DataDir& d, const std::string& path) {
    Json shown = preview(d, path);
    if (!shown.value("success", false)) return shown;
    return d.imports.apply(shown["importId"].get<std::string>());
  }
  // The chat-history export file as the data screen writes it, from the same two reads.
  std::string exportHistory(DataDir& d) {
    // Each message is cut down to role and content, so message ids, statuses and timestamps are
    // not in the file. The importing side must make its own.
    Json all = d.storage.chatData.loadAllChats();
    Json conversations = Json::array();
    for (const auto& chat : all["chats"]) {
      Json list = d.storage.messageData.getChatMessages(chat["id"].get<std::string>());
      Json messages = Json::array();
      for (const auto& m : list["messages"]) messages.push_back(Json{{"role", m["role"]}, {"content", m["content"]}});
      conversations.push_back(Json{{"id", chat["id"]}, {"short", chat["short"]}, {"time", chat["time"]}, {"messages", messages}});
    }
    // conversationCount is taken from the array itself, so it always matches the conversations
    // written.
    Json file{{"meta", {{"exportedAt", "2026-12-16T01:00:00.000Z"}, {"version", "1.0.0"}, {"type", "chat-history"},
                        {"conversationCount", conversations.size()}}},
              {"conversations", conversations}};
    // Written under the fixture's tmp, outside either data directory, so two DataDirs can import
    // the same file.
    std::string path = (tmp.path / "history.json").string();
    test::writeFile(path, file.dump(2));
    return path;
  }
  // Writes rows straight into the tables, bypassing the chat services. messageCount starts at 0
  // and lastMsgPreview starts empty until refreshStatsNow runs.
  void addChat(DataDir& d, const std::string& id, const std::string& title, std::int64_t time,
               const std::vector<std::pair<std::string, Json>>& messages) {
    auto chats = d.storage.store.table(storage::tables::chats);
    chats.put(Json{{"id", id}, {"short", title}, {"time", time}, {"updated", time}, {"lastMsgPreview", ""}, {"messageCount", 0}});
    // Message timestamps follow the chat time one by one. A chat at 1700000000000 with two
    // messages gets 1700000000001 and 1700000000002, which keeps their order in the timestamp
    // index.
    std::int64_t at = time;
    for (const auto& [role, content] : messages) {
      d.storage.store.table(storage::tables::messages)
          .put(storage::MessageRepository::buildStoredMessage(
              id, Json{{"id", storage::newUuid()}, {"content", content}, {"role", role}, {"status", "completed"}, {"timestamp", ++at}}));
    }
    // Recomputes the chat's stats from the messages just put, so messageCount and lastMsgPreview
    // match them.
    d.storage.chats.refreshStatsNow(id);
  }

  // One loop serves every DataDir in a test. tmp holds the files being imported.
  Loop loop;
  storage::test::TempDir tmp;
};

TEST_F(ImportServiceTest, OwnExportCarriesChatsToASecondDataDirectoryOnce) {
  DataDir first(loop);
  // Three shapes: a titled chat with two messages, an untitled chat whose content mixes text and
  // an image part, and a chat with no messages.
  addChat(first, "c-old", "Old trip", 1700000000000, {{"user", "Where to?"}, {"assistant", "**Lisbon**"}});
  addChat(first, "c-new", "", 1700000100000, {{"user", Json::array({"Look: ", Json{{"type", "image"}, {"imageId", 1}}})}});
  addChat(first, "c-empty", "Nothing yet", 1700000200000, {});
  std::string file = exportHistory(first);

  DataDir second(loop);
  Json shown = preview(second, file);
  ASSERT_TRUE(shown["success"]) << shown.dump();
  EXPECT_EQ(shown["format"], "history");
  EXPECT_EQ(shown["chats"], 3);
  // 2 + 1 + 0 messages. The image part does not count as a message; it is reported in
  // imagesLeftOut.
  EXPECT_EQ(shown["messages"], 3);
  EXPECT_EQ(shown["imagesLeftOut"], 1);
  EXPECT_TRUE(second.chats().empty()) << "a preview writes nothing";

  Json applied = second.imports.apply(shown["importId"].get<std::string>());
  ASSERT_TRUE(applied["success"]) << applied.dump();
  EXPECT_EQ(applied["chats"], 3);

  std::map<std::string, Json> byTitle;
  // Keyed by title because the import gives new ids. The untitled chat lands under "".
  for (const auto& c : second.chats()) byTitle[c["short"].get<std::string>()] = c;
  ASSERT_EQ(byTitle.size(), 3u);
  const Json& trip = byTitle["Old trip"];
  EXPECT_NE(trip["id"], "c-old");  // new ids
  EXPECT_EQ(trip["time"], 1700000000000);
  EXPECT_EQ(trip["messageCount"], 2);
  EXPECT_EQ(trip["lastMsgPreview"], "**Lisbon**");
  auto tripMessages = second.messagesOf(trip["id"].get<std::string>());
  ASSERT_EQ(tripMessages.size(), 2u);
  EXPECT_EQ(tripMessages[0]["role"], "user");
  EXPECT_EQ(tripMessages[0]["content"], "Where to?");
  EXPECT_EQ(tripMessages[1]["content"], "**Lisbon**");
  EXPECT_EQ(tripMessages[1]["status"], "completed");
  EXPECT_EQ(byTitle["Nothing yet"]["messageCount"], 0);
  // Only the text part of the mixed content survives; the image part was left out.
  EXPECT_EQ(second.messagesOf(byTitle[""]["id"].get<std::string>()).at(0)["content"], "Look: ");

  // The same file again, or the export of the first directory into itself: nothing twice.
  Json again = importFile(second, file);
  EXPECT_EQ(again["chats"], 0);
  EXPECT_EQ(again["duplicateChats"], 3);
  EXPECT_EQ(second.chats().size(), 3u);
  // Duplicates are found both here, where the stored ids equal the file's ids, and in second,
  // where the import had given every chat a new id.
  Json self = importFile(first, file);
  EXPECT_EQ(self["chats"], 0);
  EXPECT_EQ(self["duplicateChats"], 3);
  EXPECT_EQ(first.chats().size(), 3u);
}

TEST_F(ImportServiceTest, ChatgptZipLandsInTheChatListWithItsTimes) {
  DataDir d(loop);
  std::string zip = (tmp.path / "chatgpt.zip").string();
  // A zip holding an image entry next to conversations.json.
  test::writeFile(zip, test::makeZip({{"file-1.png", "png"}, {"conversations.json", test::chatgptExport().dump()}}));

  // The subscription is made before apply so the live list shows the write. It is held in live for
  // the rest of the test.
  std::optional<std::vector<Json>> listed;
  storage::ListObserver observer;
  observer.next = [&](const std::vector<Json>& list) { listed = list; };
  auto live = d.storage.chatData.subscribeChats(observer);
  Json shown = preview(d, zip);
  ASSERT_TRUE(shown["success"]) << shown.dump();
  EXPECT_EQ(shown["format"], "chatgpt");
  // The fixture export gives 2 importable chats and 7 messages, and 1 chat is counted as left out.
  EXPECT_EQ(shown["chats"], 2);
  EXPECT_EQ(shown["messages"], 7);
  EXPECT_EQ(shown["chatsLeftOut"], 1);
  EXPECT_EQ(shown["chatList"][0]["title"], "Sorting lists");
  ASSERT_TRUE(d.imports.apply(shown["importId"].get<std::string>())["success"]);

  // The live chat list follows the write, newest message first, with the export's times.
  ASSERT_TRUE(loop.runUntil([&] { return listed && listed->size() == 2; }));
  // Listed first because its last message is the newest, even though the other chat was created
  // earlier.
  EXPECT_EQ((*listed)[0]["short"], "No current node");
  EXPECT_EQ((*listed)[0]["lastMsgTime"], 1700100002000);
  EXPECT_EQ((*listed)[1]["short"], "Sorting lists");
  EXPECT_EQ((*listed)[1]["time"], 1700000000000);

  // The chat search finds an imported chat by the text of one of its messages.
  EXPECT_TRUE(d.storage.chatData.searchChats("which is in this picture")["results"].empty());
  Json found = d.storage.chatData.searchChats("what is in this picture");
  ASSERT_EQ(found["results"].size(), 1u) << found.dump();
  EXPECT_EQ(found["results"][0]["chat"]["short"], "Sorting lists");

  // The second import of the same zip adds no chats and reports both as duplicates.
  Json again = importFile(d, zip);
  EXPECT_EQ(again["chats"], 0);
  EXPECT_EQ(again["duplicateChats"], 2);
}

TEST_F(ImportServiceTest, ProvidersKeepTheirKeysSealedAndAreNotAddedTwice) {
  DataDir d(loop);
  // One entry uses a preset key that ProviderService already has after init. The other is a custom
  // provider carrying an API key and a selected model.
  Json file{{"meta", {{"type", "model-config"}, {"version", "1.0.0"}}},
            {"providers",
             {{{"key", "ollama"}, {"displayName", "Ollama"}, {"apiKey", "ollama"}, {"baseUrl", "http://127.0.0.1:11434"}},
              {{"key", "custom_Groq_1"}, {"displayName", "Groq"}, {"apiKey", "gsk-imported-secret"},
               {"baseUrl", "https://api.groq.com/openai/v1"}, {"selectedModels", {"llama-3"}}}}}};
  std::string path = (tmp.path / "providers.json").string();
  test::writeFile(path, file.dump());
  Json shown = preview(d, path);
  EXPECT_EQ(shown["providers"], 1);
  EXPECT_EQ(shown["duplicateProviders"], 1);  // the preset is here already
  EXPECT_EQ(shown["providerNames"], Json::array({"Groq"}));
  ASSERT_TRUE(d.imports.apply(shown["importId"].get<std::string>())["success"]);

  // The provider appears asynchronously after apply. The wait's result is not checked; the ASSERT
  // below catches a timeout.
  loop.runUntil([&] { return d.providers.getProvider("custom_Groq_1") != nullptr; });
  const auto* groq = d.providers.getProvider("custom_Groq_1");
  ASSERT_TRUE(groq);
  EXPECT_EQ(groq->apiKey, "gsk-imported-secret");
  EXPECT_EQ(groq->selectedModels, std::vector<std::string>{"llama-3"});
  auto stored = d.storage.store.table(storage::tables::providers).get("custom_Groq_1");
  // The stored row's JSON must not contain the plain key, even though getProvider hands it back
  // readable.
  EXPECT_EQ(stored->dump().find("gsk-imported-secret"), std::string::npos) << "the key is sealed at rest";
  // Nothing was chosen on this machine yet: the imported provider's first model is.
  EXPECT_EQ(d.selection.get("currentProvider"), "custom_Groq_1");
  EXPECT_EQ(d.selection.get("currentModel"), "llama-3");
  // The custom provider is now present, so a second import of the file adds none.
  EXPECT_EQ(importFile(d, path)["providers"], 0);
}

TEST_F(ImportServiceTest, BadFilesAndFailedWritesLeaveNothing) {
  // Limits small enough that a 5000-byte file is refused.
  DataDir d(loop, ImportLimits{4096, 2048});
  std::string history = Json{{"meta", {{"type", "chat-history"}}},
                             {"conversations", {{{"id", "c1"}, {"short", "x"}, {"time", 1700000000000},
                                                 {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}}}
                            .dump();
  std::string cut = (tmp.path / "cut.json").string();
  // Half of a valid document is broken JSON, which preview reports as malformed.
  test::writeFile(cut, history.substr(0, history.size() / 2));
  Json r = preview(d, cut);
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["errorKey"], "dataImport.error.malformed");

  std::string big = (tmp.path / "big.json").string();
  // Leading spaces keep the JSON valid, so only the size can cause the refusal.
  test::writeFile(big, std::string(5000, ' ') + history);
  EXPECT_EQ(preview(d, big)["errorKey"], "dataImport.error.tooLarge");
  // begin refuses on the announced size alone, before any bytes arrive.
  EXPECT_EQ(d.imports.begin("big.json", 5000)["errorKey"], "dataImport.error.tooLarge");

  // The write is one transaction: a failure part-way leaves no chat behind.
  std::string good = (tmp.path / "good.json").string();
  test::writeFile(good, history);
  Json shown = preview(d, good);
  ASSERT_TRUE(shown["success"]);
  // The messages table is dropped after a successful preview, so only apply's message writes fail.
  // The chat row written in the same apply must not remain.
  d.db->exec("DROP TABLE zv_messages");
  Json failed = d.imports.apply(shown["importId"].get<std::string>());
  EXPECT_FALSE(failed["success"]);
  EXPECT_EQ(failed["errorKey"], "dataImport.error.storeFailed");
  EXPECT_TRUE(d.chats().empty());
}

TEST_F(ImportServiceTest, UploadInPiecesOverTheBridge) {
  // 1 << 20 is 1048576, far above the test file's size.
  DataDir d(loop, ImportLimits{1 << 20, 1 << 20});
  Rpc rpc;
  registerImportMethods(rpc, d.imports);
  std::vector<Json> answers;
  // Every frame the bridge sends to this client is parsed and collected.
  ClientId client = rpc.connect([&](const std::string& frame) { answers.push_back(*parseJson(frame)); });
  // Clears old frames, sends one request and runs the loop until a frame comes back. It returns
  // result, or the whole frame when there is none, such as a JSON-RPC error.
  auto call = [&](const std::string& method, Json params) {
    answers.clear();
    rpc.handleMessage(client, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    loop.runUntil([&] { return !answers.empty(); });
    return answers.empty() ? Json() : answers[0].value("result", answers[0]);
  };

  // Without a desktop window the page is told to send the bytes itself.
  EXPECT_EQ(call("import.chooseFile", Json::object()), (Json{{"success", false}, {"upload", true}}));

  std::string text = test::chatgptExport().dump();
  Json begun = call("import.begin", {{"name", "conversations.json"}, {"size", text.size()}});
  ASSERT_TRUE(begun["success"]) << begun.dump();
  std::string id = begun["importId"];
  // The split point for uploading the file in two pieces.
  std::size_t half = text.size() / 2;
  // Early preview: the file is not complete yet.
  EXPECT_EQ(call("import.preview", {{"importId", id}})["errorKey"], "dataImport.error.incomplete");
  // The first piece starts at offset 0, the only offset an empty upload accepts.
  ASSERT_TRUE(call("import.chunk", {{"importId", id}, {"offset", 0}, {"data", storage::base64Encode(text.substr(0, half))}})["success"]);
  // Offset 0 is refused once half the bytes are in. The upload survives this: the next piece at
  // half is still accepted.
  EXPECT_EQ(call("import.chunk", {{"importId", id}, {"offset", 0}, {"data", storage::base64Encode("x")}})["errorKey"],
            "dataImport.error.incomplete");  // a piece out of order
  ASSERT_TRUE(call("import.chunk", {{"importId", id}, {"offset", half}, {"data", storage::base64Encode(text.substr(half))}})["success"]);
  // Bytes beyond the announced size end the upload, so a fresh begin is needed below.
  EXPECT_EQ(call("import.chunk", {{"importId", id}, {"offset", text.size()}, {"data", storage::base64Encode("extra")}})["errorKey"],
            "dataImport.error.tooLarge");  // more than announced: the upload is dropped

  Json again = call("import.begin", {{"name", "conversations.json"}, {"size", text.size()}});
  id = again["importId"];
  // The whole file can also arrive as a single piece.
  ASSERT_TRUE(call("import.chunk", {{"importId", id}, {"offset", 0}, {"data", storage::base64Encode(text)}})["success"]);
  Json shown = call("import.preview", {{"importId", id}});
  EXPECT_EQ(shown["chats"], 2) << shown.dump();
  EXPECT_EQ(call("import.apply", {{"importId", id}})["chats"], 2);
  // A successful apply removes the import, so its id is no longer found.
  EXPECT_EQ(call("import.apply", {{"importId", id}})["errorKey"], "dataImport.error.notFound");  // applied once
  EXPECT_EQ(d.chats().size(), 2u);

  // Bad parameters never reach the service.
  rpc.handleMessage(client, R"({"jsonrpc":"2.0","id":2,"method":"import.chunk","params":{"importId":"x","offset":0,"data":"**"}})");
  loop.runUntil([&] { return !answers.empty(); });
  EXPECT_EQ(answers.back()["error"]["code"], -32602);
}

TEST_F(ImportServiceTest, TheDesktopDialogsChoiceIsReadWhereItLies) {
  DataDir d(loop);
  Rpc rpc;
  registerImportMethods(rpc, d.imports);
  std::string path = (tmp.path / "conversations.json").string();
  test::writeFile(path, test::chatgptExport().dump());
  std::optional<std::string> choice = path;
  std::vector<OpenFileRequest> asked;
  setOpenFileChooser(
      [&](ClientId, OpenFileRequest request, std::function<void(std::optional<std::string>)> done) {
        asked.push_back(request);
        // done is called at once with the prepared path, standing in for the user's pick.
        done(choice);
      },
      [](ClientId) { return true; });
  std::vector<Json> answers;
  ClientId client = rpc.connect([&](const std::string& frame) { answers.push_back(*parseJson(frame)); });
  auto choose = [&] {
    answers.clear();
    rpc.handleMessage(client, R"({"jsonrpc":"2.0","id":1,"method":"import.chooseFile","params":{}})");
    loop.runUntil([&] { return !answers.empty(); });
    return answers.at(0)["result"];
  };

  Json chosen = choose();
  setOpenFileChooser({}, {});
  ASSERT_TRUE(chosen["success"]) << chosen.dump();
  EXPECT_EQ(chosen["name"], "conversations.json");
  ASSERT_EQ(asked.size(), 1u);
  // The dialog's first filter offers json and zip, the two formats an import reads.
  EXPECT_EQ(asked[0].filters.at(0).second, (std::vector<std::string>{"json", "zip"}));
  std::string id = chosen["importId"];
  // chooseFile has already staged the file and returned its importId, so only the preview step
  // remains.
  EXPECT_EQ(previewStaged(d, id)["chats"], 2);
  EXPECT_EQ(d.imports.apply(id)["chats"], 2);
  EXPECT_TRUE(std::filesystem::exists(path)) << "a chosen file is the user's: it stays";

  // A chooser that answers with no path is treated as a cancel.
  setOpenFileChooser([&](ClientId, OpenFileRequest, std::function<void(std::optional<std::string>)> done) { done(std::nullopt); },
                     [](ClientId) { return true; });
  EXPECT_EQ(choose(), (Json{{"success", false}, {"cancelled", true}}));
  setOpenFileChooser({}, {});
}

}  // namespace
}  // namespace zv::app
