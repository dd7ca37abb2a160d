#pragma once
// JSON type used across the core. Records keep the order of their fields, so the
// ordered variant is the only one we use.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

using Json = nlohmann::ordered_json;

// Parses untrusted text without throwing; nullopt when the text is not JSON.
std::optional<Json> parseJson(std::string_view text);

// Serialises for the wire; invalid UTF-8 is replaced instead of throwing.
std::string dumpJson(const Json& value);

}  // namespace zv
