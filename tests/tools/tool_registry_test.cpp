/*
 * Exercises ToolDatabase against the fixture's zv_tools table, reading raw rows to check what the
 * registry wrote. Every registry built here shares the fixture's store and an injected clock, so a
 * test picks each updatedAt by setting clock before the call that should write. Covered here:
 * seeding on first use, folding legacy ids into current ones, writing only on change, and a change
 * hook fired once per writing operation.
 */
#include "tools/tool_registry.hpp"

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"

using namespace zv::tools;
using zv::Json;

class ToolRegistryTest : public zv::storage::test::StoreFixture {
 protected:
  zv::storage::Table tools() { return store->table("zv_tools"); }
  std::int64_t clock = 100;
  // The lambda captures this, so a registry kept in a local still stamps whatever clock holds at
  // the moment it writes.
  ToolDatabase registry() { return ToolDatabase(*store, [this] { return clock; }); }
  // value() throws when the row is absent, so a missing record fails the test instead of reading
  // as off.
  bool enabled(const char* id) { return tools().get(id).value()["enabled"].get<bool>(); }
};

// Any read seeds the empty table; the records come back sorted by id, each off and stamped 100.
TEST_F(ToolRegistryTest, EmptyTableSeedsEightDisabledRecordsInKeyOrder) {
  auto all = registry().getAllTools();
  ASSERT_EQ(all.size(), 8u);
  std::vector<std::string> ids;
  for (auto& r : all) {
    ids.push_back(r.id);
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.updatedAt, 100);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"chatHistory_getMessages", "chatHistory_listChats", "chatHistory_search",
                                           "fetchWeb", "knowledgeBase_list", "knowledgeBase_read",
                                           "knowledgeBase_search", "searchWeb"}));
  // A second registry over the same store sees the seeded rows.
  EXPECT_EQ(registry().getToolById("knowledgeBase_list")->name, "Knowledge Base · List");
  EXPECT_TRUE(registry().getEnabledToolIds().empty());
}

TEST_F(ToolRegistryTest, LegacyKnowledgeBaseRecordMigrates) {
  // An enabled bare knowledgeBase row becomes its three knowledgeBase_ successors, all on, and is
  // then deleted, leaving exactly eight rows.
  tools().put(Json{{"id", "knowledgeBase"}, {"name", "KB"}, {"description", "old"}, {"enabled", true}, {"updatedAt", 1}});
  EXPECT_EQ(registry().getEnabledToolIds(),
            (std::vector<std::string>{"knowledgeBase_list", "knowledgeBase_read", "knowledgeBase_search"}));
  EXPECT_FALSE(tools().get("knowledgeBase"));
  EXPECT_EQ(tools().count(), 8u);
}

TEST_F(ToolRegistryTest, DottedIdsMigrate) {
  // Seeding first at clock 100, so only the record that migration flips gets stamp 200, while
  // untouched ones such as fetchWeb keep 100.
  registry().ensureDefaults();
  tools().put(Json{{"id", "chatHistory.search"}, {"name", "x"}, {"description", ""}, {"enabled", true}, {"updatedAt", 1}});
  tools().put(Json{{"id", "chatHistory.listChats"}, {"name", "x"}, {"description", ""}, {"enabled", false}, {"updatedAt", 1}});
  clock = 200;
  registry().getEnabledToolIds();
  EXPECT_TRUE(enabled("chatHistory_search"));
  EXPECT_EQ(tools().get("chatHistory_search").value()["updatedAt"], 200);
  EXPECT_FALSE(enabled("chatHistory_listChats"));
  EXPECT_FALSE(tools().get("chatHistory.search"));
  EXPECT_FALSE(tools().get("chatHistory.listChats"));
  EXPECT_EQ(tools().get("fetchWeb").value()["updatedAt"], 100);
}

// The counterpart already on: the legacy record only goes away; nothing is rewritten,
// whether the legacy record was on or off.
TEST_F(ToolRegistryTest, DottedIdWhoseCounterpartIsAlreadyEnabled) {
  auto reg = registry();
  // Both counterparts are on at clock 100; the migration at 300 must neither rewrite nor restamp
  // them.
  reg.setToolsEnabled({"knowledgeBase_read", "knowledgeBase_list"}, true);
  tools().put(Json{{"id", "knowledgeBase.read"}, {"name", "x"}, {"description", ""}, {"enabled", true}, {"updatedAt", 1}});
  tools().put(Json{{"id", "knowledgeBase.list"}, {"name", "x"}, {"description", ""}, {"enabled", false}, {"updatedAt", 1}});
  clock = 300;
  reg.getEnabledToolIds();
  for (const char* id : {"knowledgeBase_read", "knowledgeBase_list"}) {
    EXPECT_TRUE(enabled(id)) << id;
    EXPECT_EQ(tools().get(id).value()["updatedAt"], 100) << id;
  }
  EXPECT_FALSE(tools().get("knowledgeBase.read"));
  EXPECT_FALSE(tools().get("knowledgeBase.list"));
  EXPECT_EQ(tools().count(), 8u);
}

TEST_F(ToolRegistryTest, SwitchingWritesOnlyOnChange) {
  auto reg = registry();
  reg.setToolEnabled("fetchWeb", true);
  clock = 500;
  // Asks for the stored state, so nothing is written and updatedAt stays 100 although the clock
  // moved to 500.
  reg.setToolEnabled("fetchWeb", true);
  EXPECT_EQ(tools().get("fetchWeb").value()["updatedAt"], 100);

  try {
    reg.setToolEnabled("nope", true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[ToolDatabase] Tool not found: nope");
  }
  // The ids before an unknown one stay switched.
  EXPECT_THROW(reg.setToolsEnabled({"chatHistory_search", "nope", "chatHistory_listChats"}, true), std::runtime_error);
  EXPECT_TRUE(enabled("chatHistory_search"));
  EXPECT_FALSE(enabled("chatHistory_listChats"));

  clock = 900;
  // Only records that were on are restamped to 900; searchWeb was already off and keeps 100.
  reg.disableAllTools();
  EXPECT_TRUE(reg.getEnabledTools().empty());
  EXPECT_EQ(tools().get("fetchWeb").value()["updatedAt"], 900);
  EXPECT_EQ(tools().get("searchWeb").value()["updatedAt"], 100);
}

// The change hook fires once per operation that wrote, and never for one that did not.
TEST_F(ToolRegistryTest, ChangeHookFiresOncePerWritingOperation) {
  ToolDatabase registry(*store, [this] { return clock; });
  int calls = 0;
  std::vector<bool> seenFetchWeb;
  registry.setOnChange([&] {
    ++calls;
    seenFetchWeb.push_back(registry.getToolById("fetchWeb")->enabled);  // reading inside the hook is safe
  });

  // Seeding is a write and fires the hook once; the next three calls change nothing and fire
  // nothing.
  registry.getAllTools();  // seeding
  EXPECT_EQ(calls, 1);
  registry.getAllTools();
  registry.setToolEnabled("searchWeb", false);  // already off
  registry.disableAllTools();                   // nothing on
  EXPECT_EQ(calls, 1);

  // Three ids switched in one call give one hook call, and the hook already sees the new state.
  registry.setToolsEnabled({"fetchWeb", "knowledgeBase_list", "knowledgeBase_read"}, true);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seenFetchWeb.back(), true);

  // A failure part-way still reports what was switched before it.
  EXPECT_THROW(registry.setToolsEnabled({"chatHistory_search", "nope"}, true), std::runtime_error);
  EXPECT_EQ(calls, 3);

  registry.disableAllTools();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(seenFetchWeb.back(), false);

  tools().put(Json{{"id", "knowledgeBase.read"}, {"name", "old"}, {"enabled", true}, {"updatedAt", 1}});
  registry.getEnabledToolIds();  // migrates the dotted id
  EXPECT_EQ(calls, 5);

  // A throwing listener neither escapes setToolEnabled nor undoes the write before it.
  registry.setOnChange([] { throw std::runtime_error("listener broke"); });
  EXPECT_NO_THROW(registry.setToolEnabled("fetchWeb", true));
  EXPECT_TRUE(enabled("fetchWeb"));
}
