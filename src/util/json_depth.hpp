#pragma once
// How deep JSON text may nest. Copying, comparing and writing a value recurse once per
// level, so text nested tens of thousands deep would exhaust the stack: parseJson refuses
// anything deeper than kMaxJsonDepth, which no real request or answer comes near. Stored
// records wrap such values in a few levels of their own and are read with the larger limit.
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace zv {

inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::size_t kMaxStoredJsonDepth = 1024;

// parseJson with another limit (kMaxStoredJsonDepth for the core's own records).
std::optional<Json> parseJson(std::string_view text, std::size_t maxDepth);

// Whether `text` nests no deeper than `maxDepth` arrays and objects (strings are skipped;
// the rest of the syntax is the parser's job).
bool withinJsonDepth(std::string_view text, std::size_t maxDepth);

}  // namespace zv
