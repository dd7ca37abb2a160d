#pragma once
// JSON text written into a buffer that is already there, so that a large value goes out
// without a text of its own first.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zv {

// Appends the compact JSON text of `value` to `out`, as dumpJson writes it.
void appendJson(std::string& out, const Json& value);

// Appends `text` as a JSON string, as appendJson writes a string value (malformed UTF-8
// becomes U+FFFD), without making a JSON value of it first: for the small texts that go
// out many times a second (a streamed answer's pieces).
void appendJsonString(std::string& out, std::string_view text);

}  // namespace zv
