#pragma once
// A strict, allocation-light JSON scanner for the hot path of stream decoding: it
// validates a chunk completely and reads the few fields a decoder needs without
// building a document. Anything it does not accept (including valid JSON it was not
// written for) makes the caller fall back to the full parser, so results never
// differ from it; it only makes the common chunk cheap.
#include <cstddef>
#include <string>
#include <string_view>

namespace zv::providers::jscan {

inline constexpr std::size_t npos = std::string_view::npos;

std::size_t skipWs(std::string_view s, std::size_t pos);
// End of the value that starts at `pos` (after white space), or npos when invalid.
std::size_t skipValue(std::string_view s, std::size_t pos, int depth = 0);
// Decodes the string literal at `pos` into `out` (replacing its content); end or npos.
std::size_t readString(std::string_view s, std::size_t pos, std::string& out);

// Visits the members of the object at `pos`: fn(key, valueStart, valueEnd) returns
// false to reject. Returns the end of the object or npos. Keys with escapes are
// decoded into a scratch buffer.
template <class F>
std::size_t forEachMember(std::string_view s, std::size_t pos, F&& fn) {
  pos = skipWs(s, pos);
  if (pos >= s.size() || s[pos] != '{') return npos;
  pos = skipWs(s, pos + 1);
  if (pos < s.size() && s[pos] == '}') return pos + 1;
  std::string scratch;
  for (;;) {
    if (pos >= s.size() || s[pos] != '"') return npos;
    std::size_t keyEnd = readString(s, pos, scratch);
    if (keyEnd == npos) return npos;
    pos = skipWs(s, keyEnd);
    if (pos >= s.size() || s[pos] != ':') return npos;
    std::size_t valueStart = skipWs(s, pos + 1);
    std::size_t valueEnd = skipValue(s, valueStart, 1);
    if (valueEnd == npos) return npos;
    if (!fn(std::string_view(scratch), valueStart, valueEnd)) return npos;
    pos = skipWs(s, valueEnd);
    if (pos >= s.size()) return npos;
    if (s[pos] == '}') return pos + 1;
    if (s[pos] != ',') return npos;
    pos = skipWs(s, pos + 1);
  }
}

inline bool isNull(std::string_view s, std::size_t start) { return s.substr(start, 4) == "null"; }

}  // namespace zv::providers::jscan
