#include "storage/message_record.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

Json parsed(const char* text) { return *parseJson(text); }

// Decoding and encoding again gives the stored text back byte for byte: field order,
// fields this version does not know, values of unexpected types and number spellings.
TEST(MessageRecordTest, RoundTripsStoredRecordsExactly) {
  const char* cases[] = {
      // A user message as the repository writes it.
      R"({"id":"m1","chatId":"c1","content":"hi","short":"hi","role":"user","status":"completed","timestamp":1700000000000})",
      // Fields in another order, an unknown field in the middle and one at the end.
      R"({"role":"assistant","future":{"x":[1,2]},"id":"m2","status":"waiting","content":"","model":"gpt","provider":"openai","timestamp":5,"zz":true})",
      // A finished answer with usage, raw and messages; an error message with its text.
      R"({"id":"m3","chatId":"c1","content":"a","short":"a","role":"assistant","model":"m","provider":"p","status":"completed","timestamp":7,"thinkContent":"t","usage":{"inputTokens":1},"raw":{"id":"r"},"messages":[{"role":"assistant"}]})",
      R"({"id":"m4","content":"","role":"assistant","status":"error","timestamp":8,"errorMsg":"Unknown error"})",
      // A tool message; its invocation has an unknown field of its own.
      R"({"id":"m5","content":"**Tool**: x","short":"[工具] x","role":"tool","model":"x","provider":"tool","status":"completed","timestamp":9,"toolInvocation":{"toolCallId":"call1","toolName":"x","input":{"q":1},"output":{"type":"text","value":"v"},"providerExecuted":false,"title":"T","state":"done"}})",
      // Values of types the record cannot hold are kept as they were; a float timestamp keeps its spelling.
      R"({"id":"m6","role":"user","status":"completed","model":null,"short":5,"timestamp":1500000000000.0,"thinkContent":["x"],"toolInvocation":"odd","content":null})",
      // Every status.
      R"({"id":"s1","role":"user","status":"idle"})",
      R"({"id":"s2","role":"assistant","status":"thinking"})",
      R"({"id":"s3","role":"assistant","status":"generating"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto decoded = decodeMessage(parsed(text));
    ASSERT_TRUE(decoded) << decoded.message();
    EXPECT_EQ(dumpJson(encode(decoded.value())), text);
  }
}

TEST(MessageRecordTest, ReadsTypedFields) {
  auto m = decodeMessage(parsed(
      R"({"id":"m5","chatId":"c","content":["a",{"type":"image","imageId":3}],"role":"tool","status":"generating","timestamp":9,"toolInvocation":{"toolCallId":"call1","toolName":"mcp:s:t","input":{"q":1},"providerExecuted":true}})"));
  ASSERT_TRUE(m) << m.message();
  EXPECT_EQ(m.value().role, MessageRole::Tool);
  EXPECT_EQ(m.value().status, MessageStatus::Generating);
  EXPECT_EQ(m.value().chatId, "c");
  EXPECT_EQ(m.value().timestamp, 9);
  EXPECT_EQ(m.value().content.size(), 2u);
  ASSERT_TRUE(m.value().toolInvocation);
  EXPECT_EQ(m.value().toolInvocation->toolCallId, "call1");
  EXPECT_EQ(m.value().toolInvocation->toolName, "mcp:s:t");
  EXPECT_EQ(m.value().toolInvocation->providerExecuted, true);
  EXPECT_TRUE(m.value().toolInvocation->output.is_null());
  EXPECT_FALSE(m.value().model);
}

// Changing a typed field writes it in its stored place; a new field goes at the end; an
// emptied field leaves the record.
TEST(MessageRecordTest, ChangesKeepStoredPositions) {
  auto m = decodeMessage(parsed(R"({"id":"m","x":1,"content":"","role":"assistant","status":"waiting","model":"a","timestamp":3})"));
  ASSERT_TRUE(m);
  Message changed = m.value();
  changed.status = MessageStatus::Error;
  changed.errorMsg = "boom";
  changed.model.reset();
  changed.content = "partial";
  EXPECT_EQ(dumpJson(encode(changed)),
            R"({"id":"m","x":1,"content":"partial","role":"assistant","status":"error","timestamp":3,"errorMsg":"boom"})");
}

TEST(MessageRecordTest, NewRecordsUseTheCanonicalOrder) {
  Message m;
  m.id = "n";
  m.chatId = "c";
  m.content = "q";
  m.shortText = "q";
  m.role = MessageRole::Assistant;
  m.model = "gpt";
  m.provider = "openai";
  m.status = MessageStatus::Waiting;
  m.timestamp = 1;
  m.errorMsg = "e";
  ToolInvocation t;
  t.toolCallId = "c1";
  t.toolName = "n";
  t.input = Json::object();
  m.toolInvocation = t;
  EXPECT_EQ(dumpJson(encode(m)),
            R"({"id":"n","chatId":"c","content":"q","short":"q","role":"assistant","model":"gpt","provider":"openai","status":"waiting","timestamp":1,"toolInvocation":{"toolCallId":"c1","toolName":"n","input":{}},"errorMsg":"e"})");
}

TEST(MessageRecordTest, BadRecordsGiveAClearError) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([1])", "a message must be an object"},
      {R"({"role":"user","status":"completed"})", "a message has no id"},
      {R"({"id":"","role":"user","status":"completed"})", "a message has no id"},
      {R"({"id":7,"role":"user","status":"completed"})", "a message has no id"},
      {R"({"id":"m","status":"completed"})", "message m: \"role\" is missing"},
      {R"({"id":"m","role":"system","status":"completed"})", "message m: unknown role \"system\""},
      {R"({"id":"m","role":"user"})", "message m: \"status\" is missing"},
      {R"({"id":"m","role":"user","status":"done"})", "message m: unknown status \"done\""},
      {R"({"id":"m","role":"user","status":"Completed"})", "message m: unknown status \"Completed\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto decoded = decodeMessage(parsed(tc.json));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.message(), tc.error);
    EXPECT_EQ(decoded.error().kind, StoreError::Kind::data);
  }
}

TEST(MessageRecordTest, EveryStatusAndRoleHasOneName) {
  for (auto s : {MessageStatus::Idle, MessageStatus::Waiting, MessageStatus::Thinking, MessageStatus::Generating,
                 MessageStatus::Completed, MessageStatus::Error}) {
    ASSERT_FALSE(statusName(s).empty());
    EXPECT_EQ(parseMessageStatus(statusName(s)), s);
  }
  for (auto r : {MessageRole::User, MessageRole::Assistant, MessageRole::Tool}) {
    ASSERT_FALSE(roleName(r).empty());
    EXPECT_EQ(parseMessageRole(roleName(r)), r);
  }
  EXPECT_FALSE(parseMessageStatus(""));
  EXPECT_FALSE(parseMessageRole("User"));
}

}  // namespace
}  // namespace zv::storage
