/*
 * Tests of the functions that assemble a model request: resolveRunConfig and applyRunOptions for
 * run settings, messageToModelInput, buildModelHistory and limitHistory for history,
 * composeSystemText for the system text, and checkModelSelection for the message shown when a
 * model cannot be used. The helpers build provider records whose key and address carry padding, so
 * trimming shows in the results. Lookups are closures that answer by provider key, which lets each
 * case choose which records exist.
 */
#include "engine/request_assembly.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zv::engine;
using zv::Json;
using zv::providers::ModelMessage;
using zv::providers::ModelPart;
using zv::providers::ProviderRecord;

namespace {

// The padded apiKey and baseUrl let the tests check that resolution trims them. gpt-4o-mini is
// listed first, and it is the model the empty-settings case below ends on.
ProviderRecord provider(const char* key, const char* name = "OpenAI") {
  ProviderRecord p;
  p.key = key;
  p.displayName = name;
  p.apiKey = " sk-test ";
  p.baseUrl = "https://api.example.com/v1 ";
  p.selectedModels = {"gpt-4o-mini", "m1"};
  return p;
}

ProviderLookup lookupOf(std::vector<ProviderRecord> records) {
  // Captures the records by value, so the returned lookup still works after the temporary vector
  // is gone. It returns a copy of the first record with a matching key, or nullopt when none
  // matches.
  return [records](const std::string& key) -> std::optional<ProviderRecord> {
    for (const auto& r : records)
      if (r.key == key) return r;
    return std::nullopt;
  };
}

// Reduces a message to its part types, so one assertion can check the whole shape of a converted
// message.
std::vector<ModelPart::Type> types(const ModelMessage& m) {
  std::vector<ModelPart::Type> out;
  for (const auto& p : m.parts) out.push_back(p.type);
  return out;
}

}  // namespace

// The chat JSON names no provider or model, so both come from settings. The chat's temperature 0
// is kept rather than being treated as unset. maxTokens falls back to 4000, the prompt is trimmed
// to "be brief", and topP stays empty because nothing sets it.
TEST(RunConfig, PrecedenceAndDefaults) {
  auto lookup = lookupOf({provider("openai"), provider("deepseek", "DeepSeek")});
  Json settings{{"currentProvider", "deepseek"}, {"currentModel", "m1"}};

  auto run = resolveRunConfig(Json{{"temperature", 0}, {"systemPrompt", "  be brief "}}, settings, lookup, nullptr);
  EXPECT_EQ(run.config.provider, "deepseek");
  EXPECT_EQ(run.config.model, "m1");
  EXPECT_EQ(*run.config.temperature, 0.0);  // a stored 0 is used
  EXPECT_EQ(*run.config.maxTokens, 4000);
  EXPECT_EQ(*run.config.apiKey, "sk-test");
  EXPECT_EQ(*run.systemPrompt, "be brief");
  EXPECT_FALSE(run.config.topP);

  // With empty settings and a null temperature, the run ends on openai with gpt-4o-mini and
  // temperature 0.7, and it has no system prompt.
  run = resolveRunConfig(Json{{"temperature", nullptr}}, Json::object(), lookup, nullptr);
  EXPECT_EQ(run.config.provider, "openai");
  EXPECT_EQ(run.config.model, "gpt-4o-mini");
  EXPECT_EQ(*run.config.temperature, 0.7);
  EXPECT_FALSE(run.systemPrompt);

  // The override's provider beats both the chat's "deepseek" and the settings' choice. The chat's
  // own maxTokens 100 and topP 0.5 still apply, and the override address is trimmed.
  ProviderOverride o;
  o.provider = "openai";
  o.apiKey = "  ";
  o.baseURL = " http://127.0.0.1:9/v1 ";
  run = resolveRunConfig(Json{{"provider", "deepseek"}, {"maxTokens", 100}, {"topP", 0.5}}, settings, lookup, &o);
  EXPECT_EQ(run.config.provider, "openai");
  EXPECT_EQ(*run.config.apiKey, "sk-test");  // blank override falls through to the record
  EXPECT_EQ(*run.config.baseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(*run.config.maxTokens, 100);
  EXPECT_EQ(*run.config.topP, 0.5);
}

// The same request is reused for both calls. The second call leaves providerOptions as an empty
// object rather than keeping the deepseek entry, so applyRunOptions replaces the options instead
// of merging them. The "default" strength adds nothing.
TEST(RunConfig, ReasoningOption) {
  zv::providers::ModelRequest req;
  auto run = resolveRunConfig(Json{{"provider", "deepseek"}, {"reasoningStrength", "high"}}, Json::object(), {}, nullptr);
  applyRunOptions(run.config, req);
  EXPECT_EQ(req.providerOptions, (Json{{"deepseek", {{"reasoningEffort", "high"}}}}));
  run = resolveRunConfig(Json{{"reasoningStrength", "default"}}, Json::object(), {}, nullptr);
  applyRunOptions(run.config, req);
  EXPECT_EQ(req.providerOptions, Json::object());
}

// Image ids cover each case: 1 reads a file, 2 has inline data, 3 points at a missing file, and 9
// is unknown to the lookup. The six content items become five parts. The blank "  " is dropped,
// and images 3 and 9 turn into text placeholders instead of failing the message.
TEST(History, ImagesBecomeDataAddressesOrPlaceholders) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / "zv-engine-image-test.png";
  { std::ofstream(file, std::ios::binary) << "PNG"; }
  ImageLookup images = [&](std::int64_t id) -> std::optional<StoredImage> {
    if (id == 1) return StoredImage{"a.png", "image/png", file.string(), std::nullopt};
    if (id == 2) return StoredImage{"b.jpg", "image/jpeg", std::nullopt, std::string("JPG")};
    if (id == 3) return StoredImage{"gone.png", "image/png", "/nonexistent/zv/gone.png", std::nullopt};
    return std::nullopt;
  };
  auto img = [](int id) { return Json{{"type", "image"}, {"imageId", id}, {"alt", "x"}}; };
  Json user{{"role", "user"}, {"content", Json::array({"hi", img(1), img(2), img(3), img(9), "  "})}};
  auto m = messageToModelInput(user, images);
  using T = ModelPart::Type;
  EXPECT_EQ(types(m), (std::vector<T>{T::Text, T::Image, T::Image, T::Text, T::Text}));
  EXPECT_EQ(m.parts[1].text, "data:image/png;base64,UE5H");
  EXPECT_EQ(m.parts[2].text, "data:image/jpeg;base64,SlBH");
  EXPECT_EQ(m.parts[3].text, "[图片]");
  EXPECT_EQ(m.parts[4].text, "[图片]");
  std::filesystem::remove(file);

  // Empty content still yields one empty text part. thinkContent adds a Reasoning part after the
  // text. A tool message converted on its own throws.
  auto empty = messageToModelInput(Json{{"role", "assistant"}, {"content", ""}}, images);
  ASSERT_EQ(empty.parts.size(), 1u);
  EXPECT_EQ(empty.parts[0].text, "");
  auto thought = messageToModelInput(Json{{"role", "assistant"}, {"content", "a"}, {"thinkContent", "r"}}, images);
  EXPECT_EQ(types(thought), (std::vector<T>{T::Text, T::Reasoning}));
  EXPECT_THROW(messageToModelInput(Json{{"role", "tool"}}, images), std::invalid_argument);
}

// Five stored messages become four. The tool message without an invocation is dropped. The
// invocation becomes a ToolCall part on the preceding assistant message, with the colons in
// "mcp:S:get_time" turned into underscores. The result goes into its own tool message carrying
// output "12:00".
TEST(History, ToolCallsAttachToTheirAssistant) {
  std::vector<Json> stored = {
      {{"role", "user"}, {"content", "q"}},
      {{"role", "assistant"}, {"content", "let me look"}},
      {{"role", "tool"},
       {"content", "md"},
       {"toolInvocation",
        {{"toolCallId", "c1"}, {"toolName", "mcp:S:get_time"}, {"input", {{"tz", "UTC"}}}, {"output", {{"type", "text"}, {"value", "12:00"}}}}}},
      {{"role", "tool"}, {"content", "no invocation"}},
      {{"role", "assistant"}, {"content", "B"}},
  };
  auto h = buildModelHistory(stored, {});
  ASSERT_EQ(h.size(), 4u);
  using T = ModelPart::Type;
  EXPECT_EQ(h[1].role, "assistant");
  EXPECT_EQ(types(h[1]), (std::vector<T>{T::Text, T::ToolCall}));
  EXPECT_EQ(h[1].parts[1].toolCallId, "c1");
  EXPECT_EQ(h[1].parts[1].toolName, "mcp_S_get_time");
  EXPECT_EQ(h[2].role, "tool");
  EXPECT_EQ(h[2].parts[0].output, "12:00");
  EXPECT_EQ(h[3].parts[0].text, "B");

  // A stored model tool message wins over the invocation.
  stored[2]["messages"] = Json::array(
      {{{"role", "tool"}, {"content", Json::array({{{"type", "tool-result"}, {"toolCallId", "c1"}, {"toolName", "x"}, {"output", {{"type", "text"}, {"value", "stored"}}}}})}}});
  h = buildModelHistory(stored, {});
  EXPECT_EQ(h[2].parts[0].output, "stored");
}

// Both 0 and a limit above the size keep all six messages. A limit of 3 would start at t2, a tool
// result whose call sits in a1, so the cut moves back to a1 and five messages are returned.
TEST(History, LimitKeepsToolResultsWithTheirCall) {
  auto m = [](const char* role, const char* id) { return Json{{"role", role}, {"id", id}}; };
  std::vector<Json> all = {m("user", "u1"), m("assistant", "a1"), m("tool", "t1"), m("tool", "t2"),
                           m("assistant", "a2"), m("user", "u2")};
  auto ids = [](const std::vector<Json>& v) {
    std::vector<std::string> out;
    for (auto& j : v) out.push_back(j["id"]);
    return out;
  };
  EXPECT_EQ(limitHistory(all, 0).size(), 6u);
  EXPECT_EQ(limitHistory(all, 10).size(), 6u);
  EXPECT_EQ(ids(limitHistory(all, 2)), (std::vector<std::string>{"a2", "u2"}));
  EXPECT_EQ(ids(limitHistory(all, 3)), (std::vector<std::string>{"a1", "t1", "t2", "a2", "u2"}));
}

// Pieces join with a blank line, in the order prompt, memory with its fixed lead-in,
// knowledge-base notice, then matched table entries. Blank memory is dropped, and no pieces at all
// gives nullopt. Keywords match the user text case-insensitively: "Tea" matches "TEA", "cake" does
// not match, and a blank keyword never matches.
TEST(SystemText, PiecesInOrder) {
  const std::string pre = "以下是关于当前用户的记忆信息，请在回复时参考：\n";
  struct Case {
    std::optional<std::string> prompt, memory, kb;
    Json table;
    std::string user;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"P", std::nullopt, std::nullopt, Json(), "", "P"},
      {std::nullopt, "likes tea", std::nullopt, Json(), "", pre + "likes tea"},
      {"P", "  ", std::nullopt, Json(), "", "P"},
      {std::nullopt, std::nullopt, std::nullopt, Json(), "", std::nullopt},
      {"P", "M", "D:\\docs\\notes\\", Json(), "", "P\n\n" + pre + "M\n\n" + knowledgeBaseNotice("D:\\docs\\notes\\")},
      {"P", std::nullopt, std::nullopt,
       Json::array({{{"keyword", "Tea"}, {"content", "Green only."}}, {{"keyword", "cake"}, {"content", "No sugar."}}, {{"keyword", " "}, {"content", "never"}}}),
       "What TEA do I like?", "P\n\nGreen only."},
  };
  for (const auto& c : cases) EXPECT_EQ(composeSystemText(c.prompt, c.memory, c.kb, c.table, c.user), c.expected);
  // The notice names the folder by its last component even when the path ends in a separator, and
  // for the root path "/" it still starts with its fixed opening sentence.
  EXPECT_NE(knowledgeBaseNotice("D:\\docs\\notes\\").find("名为 \"notes\" 的"), std::string::npos);
  EXPECT_EQ(knowledgeBaseNotice("/").rfind("当前会话已关联本地知识库文件夹。", 0), 0u);
}

// Each variant of the record fails exactly one check, and each check has its own reason code.
// success is true exactly when the error is empty. The chat's "model" is checked against the
// record's selected models, so "other" fails while "m1" passes.
TEST(ModelSelectionCheck, Messages) {
  Json settings{{"currentProvider", "openai"}, {"currentModel", "m1"}};
  auto ok = provider("openai");
  auto inactive = ok;
  inactive.isActive = false;
  auto noKey = ok;
  noKey.apiKey = " ";
  auto noModels = ok;
  noModels.selectedModels.clear();
  struct Case {
    std::optional<ProviderRecord> record;
    Json chat;
    std::string error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ok, Json{{"model", "m1"}}, "", ""},
      {std::nullopt, Json::object(), "未找到指定的 AI 服务商。请前往设置页面配置 API。", "noProvider"},
      {inactive, Json::object(), "AI 服务商「OpenAI」未启用。请前往设置页面启用。", "providerInactive"},
      {noKey, Json::object(), "AI 服务商「OpenAI」缺少 API Key。请前往设置页面配置。", "noApiKey"},
      {noModels, Json::object(), "AI 服务商「OpenAI」没有可用的模型。请前往设置页面配置模型。", "noModels"},
      {ok, Json{{"model", "other"}}, "模型「other」在服务商「OpenAI」中不可用。请前往设置页面选择其他模型。",
       "modelUnavailable"},
  };
  for (const auto& c : cases) {
    // No record means an empty lookup, which yields noProvider.
    auto lookup = c.record ? lookupOf({*c.record}) : lookupOf({});
    auto sel = checkModelSelection(&c.chat, settings, lookup);
    EXPECT_EQ(sel.error, c.error);
    EXPECT_EQ(sel.reason, c.reason) << c.error;
    EXPECT_EQ(sel.success, c.error.empty());
  }
  // With no chat, the selection comes from settings alone. A missing currentModel gives noModel,
  // and full settings succeed and report m1.
  auto fresh = checkModelSelection(nullptr, Json{{"currentProvider", "openai"}}, lookupOf({ok}));
  EXPECT_EQ(fresh.error, "请先前往设置页面配置 AI 模型和服务商。");
  EXPECT_EQ(fresh.reason, "noModel");
  auto page = checkModelSelection(nullptr, settings, lookupOf({ok}));
  EXPECT_TRUE(page.success);
  EXPECT_EQ(page.model, "m1");
}
