#pragma once
// How records and keys sit in an object-store table (layout: object_store.hpp): quoted
// names, the column of an indexed field, keys bound to and read from statements, records
// as JSON text with byte values as {"$bytes": base64}. The one key reader for everything
// that reads the tables' key columns in SQL.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zv::sql {
class Statement;
}

namespace zv::storage {

// Binary subtypes of the lowest and highest key (minKey(), maxKey()); no stored value has them.
inline constexpr std::uint8_t kMinKeySubtype = 0xF0;
inline constexpr std::uint8_t kMaxKeySubtype = 0xF1;
bool isKeyMarker(const Json& v, std::uint8_t subtype);

// An SQL identifier in double quotes (quotes inside doubled).
std::string quoteId(std::string_view name);
// The quoted column of an indexed field: "x_<field>".
std::string fieldColumn(const std::string& field);

// A key as a statement parameter: integer, real or text; anything else binds NULL.
void bindKey(sql::Statement& st, int index, const Json& v);
// A key column back as JSON: integer, real or text; NULL (and blobs) read as null.
Json readKey(const sql::Statement& st, int col);

// The record as stored JSON text; `hasBytes` tells whether byte values were encoded.
std::string encodeRecord(const Json& record, bool& hasBytes);
// The record in columns `dataCol` (text) and `bytesCol` (the hasBytes flag).
Json decodeRecord(const sql::Statement& st, int dataCol, int bytesCol);

// The value an indexed field's column holds: the field when it is a valid key, else null.
Json indexValue(const Json& record, const std::string& field);

}  // namespace zv::storage
