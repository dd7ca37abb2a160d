#pragma once
// Sizes of JSON values, for caches bounded by bytes rather than by count.
#include <cstddef>

#include "util/json.hpp"

namespace zv {

// About how many bytes `value` holds in memory: its texts, keys and bytes plus a few per
// value. Cheap even for a record with a 10 MB text (string sizes are known).
std::size_t approxBytes(const Json& value);

}  // namespace zv
