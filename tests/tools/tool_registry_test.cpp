#include "tools/tool_registry.hpp"

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"

using namespace zv::tools;
using zv::Json;

class ToolRegistryTest : public zv::storage::test::StoreFixture {
 protected:
  zv::storage::Table tools() { return store->table("zv_tools"); }
  std::int64_t clock = 100;
  ToolDatabase registry() { return ToolDatabase(*store, [this] { return clock; }); }
  bool enabled(const char* id) { return tools().get(id).value()["enabled"].get<bool>(); }
};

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
  EXPECT_EQ(registry().getToolById("knowledgeBase_list")->name, "Knowledge Base · List");
  EXPECT_TRUE(registry().getEnabledToolIds().empty());
}

TEST_F(ToolRegistryTest, LegacyKnowledgeBaseRecordMigrates) {
  tools().put(Json{{"id", "knowledgeBase"}, {"name", "KB"}, {"description", "old"}, {"enabled", true}, {"updatedAt", 1}});
  EXPECT_EQ(registry().getEnabledToolIds(),
            (std::vector<std::string>{"knowledgeBase_list", "knowledgeBase_read", "knowledgeBase_search"}));
  EXPECT_FALSE(tools().get("knowledgeBase"));
  EXPECT_EQ(tools().count(), 8u);
}

TEST_F(ToolRegistryTest, DottedIdsMigrate) {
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

TEST_F(ToolRegistryTest, SwitchingWritesOnlyOnChange) {
  auto reg = registry();
  reg.setToolEnabled("fetchWeb", true);
  clock = 500;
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
  reg.disableAllTools();
  EXPECT_TRUE(reg.getEnabledTools().empty());
  EXPECT_EQ(tools().get("fetchWeb").value()["updatedAt"], 900);
  EXPECT_EQ(tools().get("searchWeb").value()["updatedAt"], 100);
}
