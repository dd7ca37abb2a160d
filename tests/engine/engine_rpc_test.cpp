// Bridge methods of the engine: tool-registry change notifications, the conversation's
// knowledge folder and the current model's capabilities.
#include "engine/engine_rpc.hpp"

#include "engine/engine_fixture.hpp"
#include "util/rpc.hpp"

namespace zv::engine::test {
namespace {

class EngineRpcTest : public EngineFixture {
 protected:
  void SetUp() override {
    // After the base setup, registers the engine and chat-folder methods, then connects two
    // clients. Calls go out through the first client, while the second only observes what is
    // broadcast.
    EngineFixture::SetUp();
    registerEngineMethods(rpc, *engine, toolDb.get(), memory.get());
    registerChatFolderMethods(rpc, storage->chats);
    for (auto* frames : {&first, &second})
      clients.push_back(rpc.connect([frames](std::string f) { frames->push_back(Json::parse(f)); }));
  }

  Json call(const std::string& method, const Json& params) {
    // A static counter keeps request ids distinct across every call in the process.
    static int id = 0;
    int mine = ++id;
    rpc.handleMessage(clients[0], Json{{"jsonrpc", "2.0"}, {"id", mine}, {"method", method}, {"params", params}}.dump());
    Json answer;
    EXPECT_TRUE(loop.runUntil(
        [&] {
          for (const auto& f : first)
            if (f.value("id", -1) == mine) answer = f;
          return !answer.is_null();
        },
        std::chrono::seconds(5)));
    // Returns the result, or the whole frame (for example an error) when it has none.
    return answer.value("result", answer);
  }

  // Collects the params of every frame whose method matches, in arrival order.
  static std::vector<Json> notices(const std::vector<Json>& frames, const std::string& method) {
    std::vector<Json> out;
    for (const auto& f : frames)
      if (f.value("method", "") == method) out.push_back(f["params"]);
    return out;
  }

  Rpc rpc;
  std::vector<ClientId> clients;
  std::vector<Json> first, second;
};

TEST_F(EngineRpcTest, EveryWindowHearsToolChangesWithTheListShape) {
  // The first listing seeds the table and pushes one tools.changed to every client.
  Json listed = call("tools.list", Json::object());  // seeds the table
  ASSERT_EQ(notices(second, "tools.changed").size(), 1u);
  EXPECT_EQ(notices(second, "tools.changed")[0]["tools"], listed["tools"]);

  call("tools.setManyEnabled", {{"ids", {"knowledgeBase_list", "knowledgeBase_read", "knowledgeBase_search"}}, {"enabled", true}});
  for (const auto* frames : {&first, &second}) {
    auto pushed = notices(*frames, "tools.changed");
    // Three ids switched in one call still produce a single notification.
    ASSERT_EQ(pushed.size(), 2u) << "one notification for the whole switch";
    int on = 0;
    for (const auto& t : pushed.back()["tools"]) on += t["enabled"].get<bool>() ? 1 : 0;
    EXPECT_EQ(on, 3);
    EXPECT_EQ(pushed.back()["tools"], call("tools.list", Json::object())["tools"]);
  }

  call("tools.setEnabled", {{"id", "knowledgeBase_list"}, {"enabled", true}});  // no change
  Json unknown = call("tools.setEnabled", {{"id", "nope"}, {"enabled", true}});
  EXPECT_FALSE(unknown["success"].get<bool>());
  // Enabling an already enabled tool and naming an unknown id both push nothing, so the count
  // stays 2.
  EXPECT_EQ(notices(second, "tools.changed").size(), 2u);
}

TEST_F(EngineRpcTest, KnowledgeBasePathOfAChat) {
  std::string withFolder = newChat("with");
  std::string withEmpty = newChat("empty");
  std::string without = newChat("without");
  for (auto [id, path] : {std::pair{withFolder, "/home/u/notes"}, std::pair{withEmpty, ""}}) {
    ASSERT_TRUE(storage->chats.updateChat(id, Json{{"knowledgeBasePath", path}}));
  }
  struct Case {
    Json params;
    Json path;
  } cases[] = {
      {{{"chatId", withFolder}}, "/home/u/notes"},
      {{{"chatId", withEmpty}}, nullptr},
      {{{"chatId", without}}, nullptr},
      {{{"chatId", "missing-chat"}}, nullptr},
      {{{"chatId", "0"}}, nullptr},
      {{{"chatId", ""}}, nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    Json r = call("chats.getKnowledgeBasePath", c.params);
    EXPECT_TRUE(r["success"].get<bool>()) << c.params.dump() << r.dump();
    EXPECT_EQ(r["path"], c.path) << c.params.dump();
  }
}

TEST_F(EngineRpcTest, TheModelCheckCarriesWhatTheModelCanDo) {
  struct Case {
    const char* model;
    Json capabilities;
  } cases[] = {
      {"gpt-4o", {{"images", "supported"}, {"reasoning", false}}},
      {"deepseek-reasoner", {{"images", "unsupported"}, {"reasoning", true}}},
      {"m1", {{"images", "unknown"}, {"reasoning", false}}},
  };
  for (const auto& c : cases) {
    // The deps callbacks read provider and settings on every call, so each case takes effect
    // without rebuilding the engine.
    provider.selectedModels = {c.model};
    settings["currentModel"] = c.model;
    Json r = call("chat.modelConfig", {{"chatId", "0"}});
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["model"], c.model);
    EXPECT_EQ(r["capabilities"], c.capabilities) << c.model;
  }
  // A failed check names no capabilities.
  settings["currentModel"] = "not-chosen";
  Json failed = call("chat.modelConfig", {{"chatId", "0"}});
  EXPECT_FALSE(failed["success"].get<bool>());
  EXPECT_FALSE(failed.contains("capabilities"));
}

}  // namespace
}  // namespace zv::engine::test
