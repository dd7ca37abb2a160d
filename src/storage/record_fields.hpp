#pragma once
// Field codec shared by the typed records (message_record, chat_record).
//
// Reading: a field of the wrong type reads as absent and is left in the stored JSON as
// it was. Writing goes into a copy of the JSON the record was read from, so fields keep
// their stored positions and fields this version does not know stay untouched; a field
// that was absent before is appended. A typed field that is empty removes only a stored
// value it could have held (one it could not hold was never read, so it is kept).
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zv::storage::record_fields {

std::optional<std::string> readText(const Json& record, const char* name);
std::optional<std::int64_t> readInteger(const Json& record, const char* name);
std::optional<double> readNumber(const Json& record, const char* name);
std::optional<bool> readFlag(const Json& record, const char* name);
// Any value but null; null when absent.
Json readValue(const Json& record, const char* name);

void writeText(Json& out, const char* name, const std::optional<std::string>& value);
void writeInteger(Json& out, const char* name, const std::optional<std::int64_t>& value);
void writeNumber(Json& out, const char* name, const std::optional<double>& value);
void writeFlag(Json& out, const char* name, const std::optional<bool>& value);
// null writes nothing and removes a stored non-null value.
void writeValue(Json& out, const char* name, const Json& value);

}  // namespace zv::storage::record_fields
