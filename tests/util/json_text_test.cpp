#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zv {
namespace {

std::string written(std::string_view text) {
  std::string out = "x";  // appends, leaves what was there
  appendJsonString(out, text);
  return out.substr(1);
}

// A text goes out exactly as the serializer writes it as a string value, malformed UTF-8
// included, so a window cannot tell which of the two wrote a piece.
TEST(JsonStringTest, WritesTextAsTheSerializerDoes) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"plain", "token3 "},
      {"quotes and backslashes", R"(say "hi" \ C:\path)"},
      {"short escapes", "a\b\f\n\r\tb"},
      {"other control characters", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0') + "end"},
      {"two, three and four bytes", "\xC3\xA9 \xE6\xB1\x89\xE5\xAD\x97 \xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z"},
      {"cut short in the middle", "a\xE6\xB1z"},
      {"cut short at the end", "a\xF0\x9F\x98"},
      {"overlong forms", "\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80\x80\x80"},
      {"bytes that never start anything", "\xFE\xFF"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(written(text), dumpJson(Json(text)));
  }
}

TEST(JsonStringTest, AgreesWithTheSerializerOnRandomBytes) {
  // Bytes around every boundary the decoder checks.
  const unsigned char alphabet[] = {0x00, 0x1F, 0x20, '"', '\\', 'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(20);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), length(0, 8);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::size_t i = length(rng); i > 0; --i) text += static_cast<char>(alphabet[pick(rng)]);
    ASSERT_EQ(written(text), dumpJson(Json(text))) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace zv
