/*
 * Checks the pieces that turn tool ids into a callable set: mapping set keys to stored names and
 * back, building a ToolSet from enabled built-in ids plus MCP tools, and validating a call's input
 * against a tool's JSON schema. A validation result carries ok, an error text that starts with the
 * tool's name, and the input as it will be passed on.
 */
#include <gtest/gtest.h>

#include "tools/tool_definition.hpp"
#include "tools/tool_input_validation.hpp"

using namespace zv::tools;
using zv::Json;

namespace {
// A definition with only a description, enough to tell which entry ended up in a set.
ToolDefinition named(const char* description) {
  ToolDefinition t;
  t.description = description;
  return t;
}
}  // namespace

TEST(ToolNames, StoredNames) {
  struct Case {
    const char* key;
    const char* stored;
  };
  // Only keys of the form mcp_<server>_<tool> become mcp:<server>:<tool>, split at the first
  // underscore after the server, so underscores in the tool name stay; a key lacking the second
  // part or with a longer prefix such as mcpx is kept as is.
  const Case cases[] = {
      {"mcp_abc_get_weather", "mcp:abc:get_weather"},
      {"mcp_x", "mcp_x"},
      {"fetchWeb", "fetchWeb"},
      {"mcp_7f1e2d3c-0000-4000-8000-000000000000_get_time", "mcp:7f1e2d3c-0000-4000-8000-000000000000:get_time"},
      {"mcpx_a_b", "mcpx_a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(toStoredToolName(c.key), c.stored) << c.key;
  EXPECT_EQ(mcpToolSetKey("mcp:S:get_time"), "mcp_S_get_time");
}

TEST(AssembleToolSet, OrderAndSkips) {
  BuiltInTools builtIns;
  EXPECT_TRUE(builtIns.add("fetchWeb", named("fetch")));
  EXPECT_TRUE(builtIns.add("chatHistory_search", named("search")));
  // add reports false for an id without an implementation, and that id is then skipped when
  // assembling.
  EXPECT_FALSE(builtIns.add("searchWeb", named("no implementation")));

  // With nothing usable no set is built at all, whether the MCP set is null or empty.
  EXPECT_FALSE(assembleToolSet({"searchWeb"}, builtIns, nullptr));
  ToolSet empty;
  EXPECT_FALSE(assembleToolSet({}, builtIns, &empty));

  ToolSet mcp;
  mcp.set("mcp_S_get_time", named("time"));
  // Built-ins keep the order of the requested ids, MCP tools follow them, and the unimplemented
  // searchWeb is dropped.
  auto set = assembleToolSet({"chatHistory_search", "fetchWeb", "searchWeb"}, builtIns, &mcp);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->keys(), (std::vector<std::string>{"chatHistory_search", "fetchWeb", "mcp_S_get_time"}));

  // An MCP key equal to a built-in key replaces it in place.
  ToolSet clash;
  clash.set("fetchWeb", named("mcp fetch"));
  set = assembleToolSet({"fetchWeb"}, builtIns, &clash);
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(set->find("fetchWeb")->description, "mcp fetch");
}

TEST(ToolInputValidation, BoundsAndTexts) {
  ToolDefinition t;
  t.inputSchema = Json::parse(R"({"type":"object","properties":{
      "query":{"type":"string","minLength":1},
      "limit":{"type":"integer","minimum":1,"maximum":50},
      "includeMessages":{"type":"boolean"}},"required":["query"]})");
  // This per-field text replaces the generic message whenever query fails: empty, missing, or a
  // null input that has no query.
  t.validationTexts["query"] = "请输入搜索关键词。";

  struct Case {
    const char* input;
    bool ok;
    const char* errorPart;
  };
  const Case cases[] = {
      {R"({"query":"a"})", true, ""},
      {R"({"query":"a","limit":50,"includeMessages":false})", true, ""},
      {R"({"query":""})", false, "请输入搜索关键词。"},
      {R"({})", false, "请输入搜索关键词。"},
      {R"({"query":"a","limit":60})", false, "limit"},
      {R"({"query":"a","limit":2.5})", false, "limit"},
      {R"({"query":"a","includeMessages":"yes"})", false, "includeMessages"},
      {R"([1,2])", false, "Invalid input for tool chatHistory_search"},
      {R"(null)", false, "请输入搜索关键词。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto check = validateToolInput("chatHistory_search", t, Json::parse(c.input));
    EXPECT_EQ(check.ok, c.ok) << check.error;
    if (!c.ok) {
      EXPECT_EQ(check.error.rfind("Invalid input for tool chatHistory_search: ", 0), 0u) << check.error;
      EXPECT_NE(check.error.find(c.errorPart), std::string::npos) << check.error;
    }
  }
}

TEST(ToolInputValidation, DropsUnknownPropertiesWhenAsked) {
  ToolDefinition t;
  t.inputSchema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");
  auto kept = validateToolInput("t", t, Json{{"city", "Oslo"}, {"extra", 1}});
  ASSERT_TRUE(kept.ok);
  EXPECT_TRUE(kept.input.contains("extra"));
  // Unknown properties pass through by default; with this flag they are removed from the returned
  // input and the check still succeeds.
  t.dropUnknownProperties = true;
  auto dropped = validateToolInput("t", t, Json{{"city", "Oslo"}, {"extra", 1}});
  ASSERT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.input, (Json{{"city", "Oslo"}}));
}

TEST(ToolInputValidation, BrokenSchemaIsAFailedCallNotACrash) {
  ToolDefinition t;
  // A reference that cannot be resolved makes the check fail with the usual prefix rather than
  // throw.
  t.inputSchema = Json::parse(R"({"type":"object","properties":{"a":{"$ref":"http://127.0.0.1:1/remote.json"}}})");
  auto check = validateToolInput("t", t, Json{{"a", 1}});
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.error.find("Invalid input for tool t"), std::string::npos);
}
