/*
 * Tests decoding and encoding of stored chat records as JSON. decodeChat reads typed fields from
 * an object and returns a message on failure; encode writes the record back. Unknown fields and
 * values of unexpected types are kept as stored and in their order, so a record decoded and then
 * encoded without change dumps to the same text.
 */
#include "storage/chat_record.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

// Dereferences the parse result without checking it, so every literal passed here must be valid
// JSON.
Json parsed(const char* text) { return *parseJson(text); }

TEST(ChatRecordTest, RoundTripsStoredRecordsExactly) {
  // c3 keeps time "yesterday", pinned "yes", messageCount 2.0 and a null reasoningStrength
  // exactly, so raw values survive when they don't fit the typed field.
  const char* cases[] = {
      // As created.
      R"({"id":"c1","short":"","time":1,"updated":1,"lastMsgPreview":"新的对话","lastMsgTime":1,"messageCount":0,"systemPrompt":"","historyMsgCount":10,"model":"gpt","provider":"openai","reasoningStrength":"default"})",
      // Every optional field, then an unknown one; fractions stay fractions.
      R"({"id":"c2","short":"T","time":1,"updated":2,"lastMsgPreview":"p","lastMsgTime":2,"messageCount":3,"pinned":true,"systemPrompt":"s","historyMsgCount":4,"temperature":0.7,"maxTokens":100,"topP":0.9,"frequencyPenalty":0,"memoryTable":[{"keyword":"k","content":"c"}],"model":"m","provider":"p","reasoningStrength":"high","knowledgeBasePath":"/k","later":{"a":1}})",
      // An older record: fields missing, others of odd types kept as they were.
      R"({"id":"c3","time":"yesterday","pinned":"yes","messageCount":2.0,"reasoningStrength":null})",
      R"({"id":"c4","reasoningStrength":"low"})",
      R"({"id":"c5","reasoningStrength":"medium"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto decoded = decodeChat(parsed(text));
    ASSERT_TRUE(decoded) << decoded.message();
    EXPECT_EQ(dumpJson(encode(decoded.value())), text);
  }
}

TEST(ChatRecordTest, ReadsAndChangesTypedFields) {
  auto c = decodeChat(parsed(R"({"id":"c","short":"T","x":0,"pinned":true,"messageCount":2.0,"temperature":1,"reasoningStrength":"high"})"));
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c.value().shortText, "T");
  EXPECT_EQ(c.value().messageCount, 2);
  EXPECT_EQ(c.value().temperature, 1.0);
  EXPECT_EQ(c.value().reasoningStrength, ReasoningStrength::High);
  // Clearing pinned removes its key, and edited fields keep their places. lastMsgTime, which the
  // record did not have, is added at the end; temperature 1 stays an integer in the output.
  Chat changed = c.value();
  changed.pinned.reset();
  changed.shortText = "New";
  changed.messageCount = 3;
  changed.lastMsgTime = 9;
  EXPECT_EQ(dumpJson(encode(changed)),
            R"({"id":"c","short":"New","x":0,"messageCount":3,"temperature":1,"reasoningStrength":"high","lastMsgTime":9})");
}

// An error names the chat id once one is known, and quotes a string value but not a number.
TEST(ChatRecordTest, BadRecordsGiveAClearError) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("c")", "a chat must be an object"},
      {R"({"short":"x"})", "a chat has no id"},
      {R"({"id":"c","reasoningStrength":"extreme"})", "chat c: unknown reasoningStrength \"extreme\""},
      {R"({"id":"c","reasoningStrength":2})", "chat c: unknown reasoningStrength 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto decoded = decodeChat(parsed(tc.json));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.message(), tc.error);
  }
  // Each strength name parses back to the same enum value.
  for (auto s : {ReasoningStrength::Default, ReasoningStrength::Low, ReasoningStrength::Medium, ReasoningStrength::High})
    EXPECT_EQ(parseReasoningStrength(reasoningStrengthName(s)), s);
}

}  // namespace
}  // namespace zv::storage
