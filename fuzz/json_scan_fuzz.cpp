// The allocation-light scanner against the full parser on the same bytes: whatever the
// scanner accepts, the parser accepts too, and a string it reads is the string the parser
// reads. (The scanner may refuse valid JSON; its callers then use the parser.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/json_scan.hpp"
#include "util/json_depth.hpp"

namespace jscan = zv::providers::jscan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::size_t start = jscan::skipWs(s, 0);
  std::size_t end = jscan::skipValue(s, start);
  if (end == jscan::npos || jscan::skipWs(s, end) != s.size()) return 0;
  auto parsed = zv::parseJson(s, zv::kMaxStoredJsonDepth);
  if (!parsed) std::abort();
  if (start < s.size() && s[start] == '"') {
    std::string read;
    if (jscan::readString(s, start, read) != end) std::abort();
    if (!parsed->is_string() || parsed->get<std::string>() != read) std::abort();
  }
  return 0;
}
