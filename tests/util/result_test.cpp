/*
 * Checks the JSON forms of operation results. A Failure becomes a success false record whose error
 * text may gain a catalogue errorKey, success() builds a success true record that can carry extra
 * fields, succeeded() tests a result, and a Reply sends one result inside a JSON-RPC frame.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

#include "util/rpc.hpp"

namespace zv {
namespace {

// The wire record is compared as text, so field order counts too.
TEST(ResultTest, FailureRecordsKeepTheirWireForm) {
  struct Case {
    const char* name;
    Failure failure;
    const char* wire;
  } cases[] = {
      {"a text from elsewhere has no code", {"401 Unauthorized"}, R"({"success":false,"error":"401 Unauthorized"})"},
      {"a known core text gains its code", {"会话不存在"}, R"({"success":false,"error":"会话不存在","errorKey":"errors.chatNotFound"})"},
      {"a text with an id after it", {"聊天不存在: 7"}, R"({"success":false,"error":"聊天不存在: 7","errorKey":"errors.chatMissing"})"},
      {"a given code wins over the looked-up one", {"会话不存在", "own.key"}, R"({"success":false,"error":"会话不存在","errorKey":"own.key"})"},
      {"details follow the error in their order",
       {"Server busy", "mcp.x", Json{{"detail", "d"}, {"cancelled", true}}},
       R"({"success":false,"error":"Server busy","errorKey":"mcp.x","detail":"d","cancelled":true})"},
      {"no text: only the details", Failure::withoutText({{"cancelled", true}}), R"({"success":false,"cancelled":true})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The explicit toJson and the implicit conversion must give the same text, compared after
    // dumpJson so field order is checked too.
    EXPECT_EQ(dumpJson(toJson(tc.failure)), tc.wire);
    Json converted = tc.failure;  // a Failure stands wherever an answer is returned
    EXPECT_EQ(dumpJson(converted), tc.wire);
  }
}

TEST(ResultTest, SuccessRecordsAndTheirTest) {
  EXPECT_EQ(dumpJson(success()), R"({"success":true})");
  EXPECT_EQ(dumpJson(success({{"path", "/a"}, {"size", 3}})), R"({"success":true,"path":"/a","size":3})");
  // Extra fields must come as an object to be merged; an array is refused with invalid_argument.
  EXPECT_THROW(success(Json::array({1})), std::invalid_argument);

  struct Case {
    Json result;
    bool ok;
  } cases[] = {
      {success(), true},
      {toJson(Failure("x")), false},
      {Json{{"success", "yes"}}, false},  // only a true boolean is success
      {Json::object(), false},
      {Json::array({true}), false},
      {nullptr, false},
  };
  // Only an object whose success is the boolean true counts; null, arrays and other values are
  // failures.
  for (const auto& tc : cases) EXPECT_EQ(succeeded(tc.result), tc.ok) << tc.result;
}

TEST(ResultTest, AReplyCarriesTheFailureRecordOnce) {
  std::vector<std::string> sent;
  Reply reply([&](std::string text) { sent.push_back(std::move(text)); }, 9);
  // The looked-up code is added here too, despite the empty code argument, and the extra id field
  // follows errorKey.
  reply.ok(Failure("图片不存在", "", {{"id", 4}}));
  // A Reply sends only its first answer.
  reply.ok(success());  // a second answer is ignored
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":9,"result":{"success":false,"error":"图片不存在","errorKey":"errors.imageNotFound","id":4}})");
}

}  // namespace
}  // namespace zv
