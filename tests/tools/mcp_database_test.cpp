/*
 * Tests McpDatabase on the fixture store. database() builds one over the fixture's SecretStore
 * with a clock lambda reading `clock`, so assigning `clock` sets the next createdAt or updatedAt.
 * raw and rawState read the persisted rows of zv_mcpServers and zv_mcpToolStates directly. Tests
 * compare that sealed, stored form with what the API returns after opening it. Masking for edit
 * forms, update merging, per-chat tool choice and command consent tied to an exact command line
 * are covered too.
 */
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
  // The lambda reads `clock` at each write, not when the database is made.
  McpDatabase database() { return McpDatabase(*store, secrets.get(), [this] { return clock; }); }
  // value() throws if the row is missing, which fails the test.
  Json raw(const std::string& id) { return store->table("zv_mcpServers").get(id).value(); }
  Json rawState(const std::string& chatId) { return store->table("zv_mcpToolStates").get(chatId).value(); }

  std::unique_ptr<zv::SecretStore> secrets;
  std::int64_t clock = 100;
};

TEST_F(McpDatabaseTest, AddStoresTheRecordAndReadsItBack) {
  auto mcp = database();
  McpServerInput in;
  in.name = "Search";
  in.url = "http://127.0.0.1:3000/mcp";
  in.headers = {{"Authorization", "Bearer abc"}};
  auto added = mcp.addServer(in);
  // Ids are generated as 36-character text.
  EXPECT_EQ(added.id.size(), 36u);
  EXPECT_EQ(added.createdAt, 100);
  EXPECT_EQ(added.updatedAt, 100);

  Json r = raw(added.id);
  std::vector<std::string> fields;
  for (auto& [k, v] : r.items()) fields.push_back(k);
  // An HTTP server row holds exactly these fields in this order, with no command fields.
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "description", "url", "headers", "enabled", "createdAt",
                                              "updatedAt"}));
  // An absent description is stored as "" and reads back as no value.
  EXPECT_EQ(r["description"], "");
  // Headers are kept as a text field, not as a JSON object.
  EXPECT_TRUE(r["headers"].is_string());

  auto back = mcp.getServerById(added.id).value();
  EXPECT_FALSE(back.description.has_value());
  EXPECT_EQ(back.headers, (NamedValues{{"Authorization", "Bearer abc"}}));
  EXPECT_TRUE(back.enabled);
  EXPECT_FALSE(mcp.getServerById("nope"));
}

TEST_F(McpDatabaseTest, SecretsAreSealedAtRest) {
  auto mcp = database();
  McpServerInput in;
  in.name = "Tavily";
  in.url = "https://mcp.example/mcp/?tavilyApiKey=tvly-secret1&x=1";
  in.headers = {{"Authorization", "Bearer header-secret"}};
  auto added = mcp.addServer(in);
  McpServerInput cmd;
  cmd.name = "Local";
  cmd.command = "node";
  cmd.args = {"server.js"};
  cmd.env = {{"API_TOKEN", "env-secret"}};
  auto local = mcp.addServer(cmd);

  // Neither the URL key, the header value nor the env value may appear anywhere in the stored
  // rows.
  std::string stored = raw(added.id).dump() + raw(local.id).dump();
  for (const char* secret : {"tvly-secret1", "header-secret", "env-secret"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  // The address still starts with its template, so the preset shows as added.
  EXPECT_EQ(raw(added.id)["url"].get<std::string>().rfind("https://mcp.example/mcp/?tavilyApiKey=", 0), 0u);

  EXPECT_EQ(mcp.getServerById(added.id)->url, in.url);
  EXPECT_EQ(mcp.getServerById(added.id)->headers, in.headers);
  EXPECT_EQ(mcp.getServerById(local.id)->env, cmd.env);

  // Another machine's key cannot open them.
  zv::storage::test::TempDir other;
  zv::SecretStore otherKey(other.path.string(), false);
  McpDatabase foreign(*store, &otherKey);
  // With a different key the header name survives but its value opens as empty.
  EXPECT_EQ(foreign.getServerById(added.id)->headers, (NamedValues{{"Authorization", ""}}));
}

TEST_F(McpDatabaseTest, MaskingAndKeepingMaskedValuesOnEdit) {
  auto mcp = database();
  McpServerInput in;
  in.name = "S";
  in.url = "https://h/mcp/?tavilyApiKey=tvly-abc";
  in.headers = {{"Authorization", "Bearer a"}, {"X-Other", "b"}};
  auto s = mcp.addServer(in);

  // Masking replaces the URL key's value and the Authorization value with "********".
  Json masked = maskedServerJson(s);
  EXPECT_EQ(masked["url"], "https://h/mcp/?tavilyApiKey=********");
  EXPECT_EQ(masked["headers"]["Authorization"], "********");
  EXPECT_EQ(masked.dump().find("Bearer a"), std::string::npos);

  // The form comes back masked except where the user typed something new.
  McpServerChanges c;
  c.url = "https://h/mcp/?tavilyApiKey=********";
  c.headers = NamedValues{{"Authorization", "********"}, {"X-Other", "typed"}, {"X-New", "********"}};
  // Placeholders are swapped back for the stored values; typed values stay. X-New keeps the
  // literal mask because the server has no stored value for it.
  keepMaskedValues(c, s);
  EXPECT_EQ(*c.url, "https://h/mcp/?tavilyApiKey=tvly-abc");
  EXPECT_EQ(*c.headers, (NamedValues{{"Authorization", "Bearer a"}, {"X-Other", "typed"}, {"X-New", "********"}}));
}

TEST_F(McpDatabaseTest, UpdateMergesAndFailsForUnknownId) {
  auto mcp = database();
  McpServerInput in;
  in.name = "A";
  in.url = "http://127.0.0.1:1/mcp";
  in.description = "first";
  in.headers = {{"K", "v"}};
  auto s = mcp.addServer(in);
  clock = 200;
  McpServerChanges c;
  // An engaged but empty inner optional means "clear"; a field left unset means "keep", as headers
  // show below.
  c.description = std::optional<std::string>();  // cleared
  c.enabled = false;
  auto updated = mcp.updateServer(s.id, c);
  EXPECT_FALSE(updated.description);
  EXPECT_FALSE(updated.enabled);
  EXPECT_EQ(updated.headers, in.headers);  // kept when not given
  EXPECT_EQ(updated.updatedAt, 200);
  EXPECT_EQ(updated.createdAt, 100);
  // Disabling removes it from getEnabledServers.
  EXPECT_EQ(mcp.getEnabledServers().size(), 0u);

  try {
    mcp.updateServer("missing", c);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[McpDatabase] Server not found: missing");
  }
  mcp.deleteServer(s.id);
  // Deleting the same id twice raises nothing.
  mcp.deleteServer(s.id);  // an unknown id is no error
  EXPECT_TRUE(mcp.getAllServers().empty());
}

// Rows written straight to the tables with malformed JSON text must read back as empty rather than
// throw.
TEST_F(McpDatabaseTest, StoredTextsThatAreNotJsonReadAsEmpty) {
  auto mcp = database();
  store->table("zv_mcpServers")
      .put(Json{{"id", "x"}, {"name", "X"}, {"description", ""}, {"url", "u"}, {"headers", "{not json"},
                {"enabled", 1}, {"createdAt", 1}, {"updatedAt", 1}});
  store->table("zv_mcpToolStates").put(Json{{"chatId", "c"}, {"enabledTools", "[oops"}, {"updatedAt", 1}});
  auto s = mcp.getServerById("x").value();
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(s.enabled);  // a truthy stored value
  EXPECT_TRUE(mcp.getChatMcpToolState("c").empty());
  EXPECT_TRUE(mcp.getChatMcpToolState("none").empty());
}

TEST_F(McpDatabaseTest, ChatToolChoice) {
  auto mcp = database();
  mcp.enableMcpToolForChat("c", "mcp:s:a");
  mcp.enableMcpToolForChat("c", "mcp:s:b");
  clock = 150;
  // Enabling an already chosen tool writes nothing, so updatedAt stays 100.
  mcp.enableMcpToolForChat("c", "mcp:s:a");  // already chosen: no write
  EXPECT_EQ(rawState("c")["updatedAt"], 100);
  EXPECT_EQ(mcp.getChatMcpToolState("c"), (std::vector<std::string>{"mcp:s:a", "mcp:s:b"}));
  // The choice is persisted as JSON array text in insertion order.
  EXPECT_EQ(rawState("c")["enabledTools"], R"(["mcp:s:a","mcp:s:b"])");

  clock = 200;
  // Disabling writes even when the tool was never chosen, moving updatedAt to 200.
  mcp.disableMcpToolForChat("c", "mcp:s:zzz");  // absent: still written
  EXPECT_EQ(rawState("c")["updatedAt"], 200);
  mcp.disableMcpToolForChat("c", "mcp:s:a");
  EXPECT_EQ(mcp.getChatMcpToolState("c"), (std::vector<std::string>{"mcp:s:b"}));
  mcp.clearChatMcpToolState("c");
  EXPECT_TRUE(mcp.getChatMcpToolState("c").empty());
}

TEST_F(McpDatabaseTest, CommandConsentHoldsForTheExactCommandLineOnly) {
  auto mcp = database();
  McpServerInput in;
  in.name = "Local";
  in.command = "node";
  in.args = {"server.js", "--flag value"};
  in.env = {{"TOKEN", "t"}};
  auto s = mcp.addServer(in);
  const std::string line = commandLineText(s);
  // Env pairs come first, then the command and args; an argument with a space is single-quoted.
  EXPECT_EQ(line, "TOKEN=t node server.js '--flag value'");
  EXPECT_FALSE(mcp.hasCommandConsent(s.id));
  // Consent is granted only when the text matches the stored command line exactly.
  EXPECT_FALSE(mcp.giveCommandConsent(s.id, "node other.js"));  // not what is stored
  EXPECT_FALSE(mcp.hasCommandConsent(s.id));
  EXPECT_TRUE(mcp.giveCommandConsent(s.id, line));
  EXPECT_TRUE(mcp.hasCommandConsent(s.id));
  // The consented line is sealed like other secrets.
  EXPECT_EQ(raw(s.id).dump().find(line), std::string::npos);  // sealed too

  McpServerChanges rename;
  rename.name = "Renamed";
  mcp.updateServer(s.id, rename);
  EXPECT_TRUE(mcp.hasCommandConsent(s.id));  // the command line did not change

  // Changing either args or env revokes consent; consent is given afresh at the start of each
  // pass.
  for (auto change : {std::function<void(McpServerChanges&)>([](McpServerChanges& c) { c.args = {{"evil.js"}}; }),
                      std::function<void(McpServerChanges&)>([](McpServerChanges& c) {
                        c.env = NamedValues{{"NODE_OPTIONS", "--require x"}};
                      })}) {
    mcp.giveCommandConsent(s.id, commandLineText(*mcp.getServerById(s.id)));
    McpServerChanges c;
    change(c);
    mcp.updateServer(s.id, c);
    EXPECT_FALSE(mcp.hasCommandConsent(s.id));
  }

  // A consent copied from another machine's database does not count here.
  zv::storage::test::TempDir other;
  zv::SecretStore otherKey(other.path.string(), false);
  mcp.giveCommandConsent(s.id, commandLineText(*mcp.getServerById(s.id)));
  // A consent sealed under this machine's key does not count when read with another key.
  McpDatabase foreign(*store, &otherKey);
  EXPECT_FALSE(foreign.hasCommandConsent(s.id));
}
