/*
 * Parses text only after a depth scan, and serialises without throwing.
 */
#include "util/json.hpp"

#include "util/json_depth.hpp"

namespace zv {

// Counts nesting by brackets outside strings and skips escaped quotes. An unmatched closer never
// drives the depth below zero. With maxDepth 2, "[[[" fails at the third bracket.
bool withinJsonDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parseJson(std::string_view text) { return parseJson(text, kMaxJsonDepth); }

std::optional<Json> parseJson(std::string_view text, std::size_t maxDepth) {
  if (!withinJsonDepth(text, maxDepth)) return std::nullopt;
  // Without exceptions, bad text yields a discarded value, which becomes nullopt.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zv
