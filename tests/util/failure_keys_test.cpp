#include "util/failure_keys.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

// A failure whose cause said something: the page shows the core's own text in its language
// with the cause after it, and `error` keeps what older pages and logs read.
TEST(FailureKeysTest, FailureWithDetailNamesItsTextAndCarriesTheCause) {
  struct Case {
    const char* name;
    const char* text;
    const char* detail;
    Json expect;
  } cases[] = {
      {"a cause", "添加图片失败", "Cannot read /img/1.png: No such file",
       Json{{"success", false},
            {"error", "Cannot read /img/1.png: No such file"},
            {"errorKey", "errors.addImageFailed"},
            {"errorParams", {{"detail", "Cannot read /img/1.png: No such file"}}}}},
      {"no cause", "删除图片失败", "",
       Json{{"success", false}, {"error", "删除图片失败"}, {"errorKey", "errors.deleteImageFailed"}}},
      // A store that threw the text itself says nothing more than the text.
      {"the cause is the text", "缓存图片失败", "缓存图片失败",
       Json{{"success", false}, {"error", "缓存图片失败"}, {"errorKey", "errors.imageCacheFailed"}}},
      {"a text without a code", "something else failed", "disk full",
       Json{{"success", false}, {"error", "disk full"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(failureWithDetail(tc.text, tc.detail), tc.expect);
  }
}

// Records that already say "<own text>: <detail>" get the code on the way out.
TEST(FailureKeysTest, AddFailureKeyReadsADetailAfterAnOwnText) {
  struct Case {
    const char* name;
    const char* error;
    Json expectKey;     // null: none
    Json expectParams;  // null: none
  } cases[] = {
      {"own text and detail", "获取图片 URL 失败: database is locked", "errors.imageUrlFailed",
       Json{{"detail", "database is locked"}}},
      {"own text alone", "获取图片 URL 失败", "errors.imageUrlFailed", nullptr},
      {"an empty detail", "获取图片 URL 失败: ", nullptr, nullptr},
      {"no separator", "获取图片 URL 失败了", nullptr, nullptr},
      {"an id the page leaves out", "聊天不存在: 42", "errors.chatMissing", nullptr},
      {"a foreign text", "timeout: 30s", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json record{{"success", false}, {"error", tc.error}};
    addFailureKey(record);
    EXPECT_EQ(record["error"], tc.error);
    EXPECT_EQ(record.value("errorKey", Json()), tc.expectKey);
    EXPECT_EQ(record.value("errorParams", Json()), tc.expectParams);
  }
}

}  // namespace
}  // namespace zv
