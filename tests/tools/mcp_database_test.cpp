#include "tools/mcp_database.hpp"

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"
#include "util/secret_store.hpp"

using namespace zv::tools;
using zv::Json;

class McpDatabaseTest : public zv::storage::test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    secrets = std::make_unique<zv::SecretStore>(dir.path.string(), false);
  }
  McpDatabase database() { return McpDatabase(*store, secrets.get(), [this] { return clock; }); }
  Json raw(const std::string& id) { return store->table("zv_mcpServers").get(id).value(); }
  Json rawState(const std::string& chatId) { return store->table("zv_mcpToolStates").get(chatId).value(); }

  std::unique_ptr<zv::SecretStore> secrets;
  std::int64_t clock = 100;
};

TEST_F(McpDatabaseTest, AddStoresTheRecordAndReadsItBack) {
  auto db = database();
  McpServerInput in;
  in.name = "Search";
  in.url = "http://127.0.0.1:3000/mcp";
  in.headers = {{"Authorization", "Bearer abc"}};
  auto added = db.addServer(in);
  EXPECT_EQ(added.id.size(), 36u);
  EXPECT_EQ(added.createdAt, 100);
  EXPECT_EQ(added.updatedAt, 100);

  Json r = raw(added.id);
  std::vector<std::string> fields;
  for (auto& [k, v] : r.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "description", "url", "headers", "enabled", "createdAt",
                                              "updatedAt"}));
  EXPECT_EQ(r["description"], "");
  EXPECT_TRUE(r["headers"].is_string());

  auto back = db.getServerById(added.id).value();
  EXPECT_FALSE(back.description.has_value());
  EXPECT_EQ(back.headers, (NamedValues{{"Authorization", "Bearer abc"}}));
  EXPECT_TRUE(back.enabled);
  EXPECT_FALSE(db.getServerById("nope"));
}

TEST_F(McpDatabaseTest, SecretsAreSealedAtRest) {
  auto db = database();
  McpServerInput in;
  in.name = "Tavily";
  in.url = "https://mcp.example/mcp/?tavilyApiKey=tvly-secret1&x=1";
  in.headers = {{"Authorization", "Bearer header-secret"}};
  auto added = db.addServer(in);
  McpServerInput cmd;
  cmd.name = "Local";
  cmd.command = "node";
  cmd.args = {"server.js"};
  cmd.env = {{"API_TOKEN", "env-secret"}};
  auto local = db.addServer(cmd);

  std::string stored = raw(added.id).dump() + raw(local.id).dump();
  for (const char* secret : {"tvly-secret1", "header-secret", "env-secret"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  // The address still starts with its template, so the preset shows as added.
  EXPECT_EQ(raw(added.id)["url"].get<std::string>().rfind("https://mcp.example/mcp/?tavilyApiKey=", 0), 0u);

  EXPECT_EQ(db.getServerById(added.id)->url, in.url);
  EXPECT_EQ(db.getServerById(added.id)->headers, in.headers);
  EXPECT_EQ(db.getServerById(local.id)->env, cmd.env);

  // Another machine's key cannot open them.
  zv::storage::test::TempDir other;
  zv::SecretStore otherKey(other.path.string(), false);
  McpDatabase foreign(*store, &otherKey);
  EXPECT_EQ(foreign.getServerById(added.id)->headers, (NamedValues{{"Authorization", ""}}));
}

TEST_F(McpDatabaseTest, MaskingAndKeepingMaskedValuesOnEdit) {
  auto db = database();
  McpServerInput in;
  in.name = "S";
  in.url = "https://h/mcp/?tavilyApiKey=tvly-abc";
  in.headers = {{"Authorization", "Bearer a"}, {"X-Other", "b"}};
  auto s = db.addServer(in);

  Json masked = maskedServerJson(s);
  EXPECT_EQ(masked["url"], "https://h/mcp/?tavilyApiKey=********");
  EXPECT_EQ(masked["headers"]["Authorization"], "********");
  EXPECT_EQ(masked.dump().find("Bearer a"), std::string::npos);

  // The form comes back masked except where the user typed something new.
  McpServerChanges c;
  c.url = "https://h/mcp/?tavilyApiKey=********";
  c.headers = NamedValues{{"Authorization", "********"}, {"X-Other", "typed"}, {"X-New", "********"}};
  keepMaskedValues(c, s);
  EXPECT_EQ(*c.url, "https://h/mcp/?tavilyApiKey=tvly-abc");
  EXPECT_EQ(*c.headers, (NamedValues{{"Authorization", "Bearer a"}, {"X-Other", "typed"}, {"X-New", "********"}}));
}

TEST_F(McpDatabaseTest, UpdateMergesAndFailsForUnknownId) {
  auto db = database();
  McpServerInput in;
  in.name = "A";
  in.url = "http://127.0.0.1:1/mcp";
  in.description = "first";
  in.headers = {{"K", "v"}};
  auto s = db.addServer(in);
  clock = 200;
  McpServerChanges c;
  c.description = std::optional<std::string>();  // cleared
  c.enabled = false;
  auto updated = db.updateServer(s.id, c);
  EXPECT_FALSE(updated.description);
  EXPECT_FALSE(updated.enabled);
  EXPECT_EQ(updated.headers, in.headers);  // kept when not given
  EXPECT_EQ(updated.updatedAt, 200);
  EXPECT_EQ(updated.createdAt, 100);
  EXPECT_EQ(db.getEnabledServers().size(), 0u);

  try {
    db.updateServer("missing", c);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[McpDatabase] Server not found: missing");
  }
  db.deleteServer(s.id);
  db.deleteServer(s.id);  // an unknown id is no error
  EXPECT_TRUE(db.getAllServers().empty());
}

TEST_F(McpDatabaseTest, StoredTextsThatAreNotJsonReadAsEmpty) {
  auto db = database();
  store->table("zv_mcpServers")
      .put(Json{{"id", "x"}, {"name", "X"}, {"description", ""}, {"url", "u"}, {"headers", "{not json"},
                {"enabled", 1}, {"createdAt", 1}, {"updatedAt", 1}});
  store->table("zv_mcpToolStates").put(Json{{"chatId", "c"}, {"enabledTools", "[oops"}, {"updatedAt", 1}});
  auto s = db.getServerById("x").value();
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(s.enabled);  // a truthy stored value
  EXPECT_TRUE(db.getChatMcpToolState("c").empty());
  EXPECT_TRUE(db.getChatMcpToolState("none").empty());
}

TEST_F(McpDatabaseTest, ChatToolChoice) {
  auto db = database();
  db.enableMcpToolForChat("c", "mcp:s:a");
  db.enableMcpToolForChat("c", "mcp:s:b");
  clock = 150;
  db.enableMcpToolForChat("c", "mcp:s:a");  // already chosen: no write
  EXPECT_EQ(rawState("c")["updatedAt"], 100);
  EXPECT_EQ(db.getChatMcpToolState("c"), (std::vector<std::string>{"mcp:s:a", "mcp:s:b"}));
  EXPECT_EQ(rawState("c")["enabledTools"], R"(["mcp:s:a","mcp:s:b"])");

  clock = 200;
  db.disableMcpToolForChat("c", "mcp:s:zzz");  // absent: still written
  EXPECT_EQ(rawState("c")["updatedAt"], 200);
  db.disableMcpToolForChat("c", "mcp:s:a");
  EXPECT_EQ(db.getChatMcpToolState("c"), (std::vector<std::string>{"mcp:s:b"}));
  db.clearChatMcpToolState("c");
  EXPECT_TRUE(db.getChatMcpToolState("c").empty());
}

TEST_F(McpDatabaseTest, CommandConsentHoldsForTheExactCommandLineOnly) {
  auto db = database();
  McpServerInput in;
  in.name = "Local";
  in.command = "node";
  in.args = {"server.js", "--flag value"};
  in.env = {{"TOKEN", "t"}};
  auto s = db.addServer(in);
  const std::string line = commandLineText(s);
  EXPECT_EQ(line, "TOKEN=t node server.js '--flag value'");
  EXPECT_FALSE(db.hasCommandConsent(s.id));
  EXPECT_FALSE(db.giveCommandConsent(s.id, "node other.js"));  // not what is stored
  EXPECT_FALSE(db.hasCommandConsent(s.id));
  EXPECT_TRUE(db.giveCommandConsent(s.id, line));
  EXPECT_TRUE(db.hasCommandConsent(s.id));
  EXPECT_EQ(raw(s.id).dump().find(line), std::string::npos);  // sealed too

  McpServerChanges rename;
  rename.name = "Renamed";
  db.updateServer(s.id, rename);
  EXPECT_TRUE(db.hasCommandConsent(s.id));  // the command line did not change

  for (auto change : {std::function<void(McpServerChanges&)>([](McpServerChanges& c) { c.args = {{"evil.js"}}; }),
                      std::function<void(McpServerChanges&)>([](McpServerChanges& c) {
                        c.env = NamedValues{{"NODE_OPTIONS", "--require x"}};
                      })}) {
    db.giveCommandConsent(s.id, commandLineText(*db.getServerById(s.id)));
    McpServerChanges c;
    change(c);
    db.updateServer(s.id, c);
    EXPECT_FALSE(db.hasCommandConsent(s.id));
  }

  // A consent copied from another machine's database does not count here.
  zv::storage::test::TempDir other;
  zv::SecretStore otherKey(other.path.string(), false);
  db.giveCommandConsent(s.id, commandLineText(*db.getServerById(s.id)));
  McpDatabase foreign(*store, &otherKey);
  EXPECT_FALSE(foreign.hasCommandConsent(s.id));
}
