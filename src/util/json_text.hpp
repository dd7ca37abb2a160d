#pragma once
// JSON text written into a buffer that is already there, so that a large value goes out
// without a text of its own first.
#include <string>

#include "util/json.hpp"

namespace zv {

// Appends the compact JSON text of `value` to `out`, as dumpJson writes it.
void appendJson(std::string& out, const Json& value);

}  // namespace zv
