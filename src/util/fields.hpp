#pragma once
// Reading named fields from JSON at the core's edges, in one place.
//
// Records (stored data, model answers) are read leniently: a missing field or one of
// another type reads as empty, since older and foreign data may lack it. Bridge
// parameters are read strictly: a wrong one is the caller's mistake and becomes
// JSON-RPC error -32602 (InvalidParams) naming the field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zv {

// ---- records ----

// The field's text; empty when absent, not a text, or `record` is no object.
std::string fieldText(const Json& record, std::string_view name);
// The field's whole number; nullopt when absent or not a number (a fraction is cut).
std::optional<std::int64_t> fieldNumber(const Json& record, std::string_view name);

// ---- bridge parameters (throw InvalidParams) ----

// `params` itself, which must be an object.
const Json& paramsObject(const Json& params);
// A text that must be present.
std::string requireText(const Json& params, std::string_view name);
// A text that must be present and not empty (an id, a key).
std::string requireNonEmptyText(const Json& params, std::string_view name);
// A text that may be absent or null (nullopt); another type is refused.
std::optional<std::string> optionalText(const Json& params, std::string_view name);

}  // namespace zv
