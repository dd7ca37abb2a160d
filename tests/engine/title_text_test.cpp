/*
 * Tests of the text helpers for chat titles. The transcript is fed to the title model, cleanTitle
 * tidies the reply, checkTitleObject validates a JSON result, and titleProviderOptions sets
 * per-model options. The system prompt must ask for a {"title": ...} object.
 */
#include "engine/title_text.hpp"

#include <gtest/gtest.h>

using namespace zv::engine;
using zv::Json;

// Six messages give four lines. The tool message is skipped, and the fifth non-tool message is cut
// off. Image parts print as "[image]", and content that is neither text nor an array prints as
// "[unknown content]".
TEST(TitleText, TranscriptTakesFirstFourNonToolMessages) {
  Json img{{"type", "image"}, {"imageId", 1}};
  std::vector<Json> m = {
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "tool"}, {"content", "skipped"}},
      {{"role", "assistant"}, {"content", Json::array({"look", img, "here"})}},
      {{"role", "user"}, {"content", img}},
      {{"role", "system"}, {"content", "x"}},
      {{"role", "user"}, {"content", "fifth, left out"}},
  };
  EXPECT_EQ(titleTranscript(m), "User: hi\n\nAssistant: look [image] here\n\nUser: [unknown content]\n\nTool: x");
  EXPECT_EQ(titleTranscript({}), "");
}

// A label with either colon is stripped only at the very start, together with surrounding quotes
// and spaces. Corner brackets and inner spaces stay.
TEST(TitleText, CleaningRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"标题：旅行计划", "旅行计划"},
      {"标题: 旅行计划", "旅行计划"},
      {"\"旅行计划\"", "旅行计划"},
      {"'旅行计划' \" ", "旅行计划"},
      {"「旅行计划」", "「旅行计划」"},
      {"旅行 计划", "旅行 计划"},
      {"\"\"", ""},
      {"我的标题：x", "我的标题：x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTitle(c.in), c.out) << c.in;
}

TEST(TitleText, ResultChecks) {
  EXPECT_EQ(*checkTitleObject(Json{{"title", "  好标题 "}}).title, "好标题");
  EXPECT_EQ(checkTitleObject(Json{{"title", "  "}}).error, "标题为空");
  std::string fifty, fiftyOne;
  // Fifty characters pass and fifty-one fail, although fifty of these characters are 150 UTF-8
  // bytes. So the limit counts characters, not bytes.
  for (int i = 0; i < 50; ++i) fifty += "字";
  fiftyOne = fifty + "字";
  EXPECT_TRUE(checkTitleObject(Json{{"title", fifty}}).title);
  EXPECT_EQ(checkTitleObject(Json{{"title", fiftyOne}}).error, "标题过长");
  EXPECT_FALSE(checkTitleObject(Json{{"name", "x"}}).title);
  EXPECT_FALSE(checkTitleObject(Json("x")).title);
}

TEST(TitleText, QwenSwitchesThinkingOff) {
  EXPECT_EQ(titleProviderOptions("dashscope", "Qwen3-32B"), (Json{{"dashscope", {{"enable_thinking", false}}}}));
  EXPECT_EQ(titleProviderOptions("openai", "gpt-4o-mini"), Json::object());
  EXPECT_NE(std::string(kTitleSystemPrompt).find("{\"title\":\"<title>\"}"), std::string::npos);
}
