// The stream decoders' scanner must never accept what the full parser refuses: a chunk
// would then read differently on the fast path and on the parser's.
#include "providers/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json_depth.hpp"

namespace jscan = zv::providers::jscan;

namespace {

bool scannerAccepts(const std::string& s) {
  std::size_t start = jscan::skipWs(s, 0);
  std::size_t end = jscan::skipValue(s, start);
  return end != jscan::npos && jscan::skipWs(s, end) == s.size();
}

}  // namespace

TEST(JsonScanTest, AcceptsOnlyWhatTheParserAccepts) {
  const std::string bigInteger = "1" + std::string(305, '0');     // 1e305: a double holds it
  const std::string tooBigInteger = "1" + std::string(310, '0');  // 1e310: beyond a double
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"1e308", true},
      {"-2.5E+10", true},
      {"1.5e-400", true},  // underflows to zero: the parser takes it
      {"21626110e626", false},
      {"-1e999", false},
      {R"({"choices":[{"delta":{"content":"hi"}}],"x":1E400})", false},
      {"123456789012345678901234567890", true},
      {bigInteger, true},
      {tooBigInteger, false},
      {"[1,2,]", false},
  };
  for (const auto& c : cases) {
    bool parsed = zv::parseJson(c.text, zv::kMaxStoredJsonDepth).has_value();
    EXPECT_EQ(parsed, c.valid) << c.text.substr(0, 60);
    if (!c.valid) {
      EXPECT_FALSE(scannerAccepts(c.text)) << c.text.substr(0, 60);
    }
  }
}
