/*
 * Tests MemoryStateStore over an in-memory key-value map and a clock the test controls. The store
 * keeps a single JSON object under kMemoryStateKey. The first load writes the defaults. Partial
 * JSON fills the missing fields with defaults, and unreadable text is read as defaults without
 * being overwritten. Each setter rewrites the whole object.
 */
#include "engine/memory_state.hpp"

#include <gtest/gtest.h>

using namespace zv::engine;
using zv::Json;

class MemoryStateTest : public ::testing::Test {
 protected:
  zv::storage::MemoryKv kv;
  std::int64_t clock = 1000;
  // The clock lambda reads the member at call time, so a test can move it. Here it stays at 1000,
  // which is the value that lastUpdated receives.
  MemoryStateStore store{kv, [this] { return clock; }};
  Json stored() { return Json::parse(kv.values.at(std::string(kMemoryStateKey))); }
};

TEST_F(MemoryStateTest, FreshInstallWritesDefaults) {
  MemoryState s = store.load();
  EXPECT_FALSE(s.hasMemory());
  EXPECT_TRUE(s.memoryEnabled);
  // Loading from an empty map stores the full default object, with lastUpdated as null rather than
  // left out.
  EXPECT_EQ(stored().dump(), R"({"content":"","lastUpdated":null,"isGenerating":false,"memoryEnabled":true})");
  EXPECT_FALSE(store.memoryForPrompt());
}

TEST_F(MemoryStateTest, PartialAndBadStoredValues) {
  kv.values[std::string(kMemoryStateKey)] = R"({"content":"likes tea"})";
  MemoryState s = store.load();
  EXPECT_EQ(s.content, "likes tea");
  EXPECT_TRUE(s.memoryEnabled);
  EXPECT_FALSE(s.isGenerating);
  EXPECT_FALSE(s.lastUpdated);
  EXPECT_EQ(*store.memoryForPrompt(), "likes tea");

  // Not JSON: read as defaults, left in place until a change.
  kv.values[std::string(kMemoryStateKey)] = "garbage";
  EXPECT_EQ(store.load().content, "");
  EXPECT_EQ(kv.values[std::string(kMemoryStateKey)], "garbage");
}

TEST_F(MemoryStateTest, SetClearAndSwitch) {
  store.setMemory("   ");
  // Whitespace-only content still stamps lastUpdated with the clock, yet hasMemory and
  // memoryForPrompt treat it as no memory.
  EXPECT_EQ(stored()["lastUpdated"], 1000);
  EXPECT_FALSE(store.load().hasMemory());
  EXPECT_FALSE(store.memoryForPrompt());

  store.setMemory("likes tea");
  store.setMemoryEnabled(false);
  EXPECT_FALSE(store.memoryForPrompt());
  store.clearMemory();
  Json s = stored();
  EXPECT_EQ(s["content"], "");
  EXPECT_TRUE(s["lastUpdated"].is_null());
  EXPECT_EQ(s["memoryEnabled"], false);  // clearing keeps the switch
  store.setGenerating(true);
  EXPECT_EQ(stored()["isGenerating"], true);
}
