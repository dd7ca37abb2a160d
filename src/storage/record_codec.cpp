/*
 * Converts between JSON records and the text, key and column forms that an SQLite-backed
 * object-store table uses. Records are written as JSON text. When a record holds binary values,
 * encodeRecord swaps each one for a {"$bytes": base64} object and reports this through hasBytes,
 * which the caller stores in a column so decodeRecord knows whether to reverse the swap. Keys move
 * through statements as SQLite integer, real or text values via bindKey and readKey. quoteId and
 * fieldColumn build the identifiers the SQL uses.
 */
#include "storage/record_codec.hpp"

#include <sqlite3.h>

#include "storage/object_store.hpp"
#include "storage/result.hpp"
#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "util/json_depth.hpp"
#include "util/json_size.hpp"
#include "util/json_text.hpp"

namespace zv::storage {

namespace {

// Byte values cannot live in JSON text: they are written as {"$bytes": base64}.
bool containsBinary(const Json& v) {
  // Walks objects and arrays depth-first and stops at the first binary value, so a record without
  // bytes is written without an encoded copy.
  if (v.is_binary()) return true;
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (containsBinary(item)) return true;
    }
  }
  return false;
}

Json encodeBinary(const Json& v) {
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return Json{{"$bytes", base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))}};
  }
  if (v.is_object()) {
    Json out = Json::object();
    // Builds a new object, because the input is const; each binary value becomes an object with
    // the single member $bytes.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = encodeBinary(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(encodeBinary(item));
    return out;
  }
  return v;
}

void decodeBinary(Json& v) {
  if (v.is_object()) {
    // Only an object with exactly one member, a string $bytes, is turned back into bytes.
    // decodeRecord calls this only when the row's flag is set.
    if (v.size() == 1 && v.contains("$bytes") && v["$bytes"].is_string()) {
      std::string raw = base64Decode(v["$bytes"].get_ref<const std::string&>());
      v = Json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()));
      return;
    }
    for (auto& item : v) decodeBinary(item);
  } else if (v.is_array()) {
    for (auto& item : v) decodeBinary(item);
  }
}

}  // namespace

// Each quote is doubled, so a"b becomes "a""b".
std::string quoteId(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// For example, the field name gives the column "x_name".
std::string fieldColumn(const std::string& field) { return quoteId("x_" + field); }

bool isKeyMarker(const Json& v, std::uint8_t subtype) {
  // Markers are told apart by binary subtype, so only a binary value that carries a subtype can
  // match.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == subtype;
}

void bindKey(sql::Statement& st, int index, const Json& v) {
  if (v.is_number_integer()) {
    st.bind(index, v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    // SQLite has no unsigned integer type, so an unsigned key binds as signed 64-bit.
    st.bind(index, static_cast<std::int64_t>(v.get<std::uint64_t>()));
  } else if (v.is_number_float()) {
    st.bind(index, v.get<double>());
  } else if (v.is_string()) {
    st.bind(index, v.get_ref<const std::string&>());
  } else {
    // Booleans, objects, arrays, null and binaries, including the min and max key markers, all
    // bind as NULL.
    st.bindNull(index);
  }
}

Json readKey(const sql::Statement& st, int col) {
  // A blob column falls to the default case and reads as null.
  switch (st.columnType(col)) {
    case SQLITE_INTEGER:
      return Json(st.getInt(col));
    case SQLITE_FLOAT:
      return Json(st.getDouble(col));
    case SQLITE_TEXT:
      return Json(st.getText(col));
    default:
      return Json(nullptr);
  }
}

namespace {
// Written into a buffer of about the final size: a text grown by doubling holds up to three
// times a large record at once while it is written.
std::string recordText(const Json& record) {
  // Reserving one sixteenth above the estimate covers an estimate that runs a little low: an
  // estimate of 1600 bytes reserves 1700.
  std::size_t size = approxBytes(record);
  std::string text;
  text.reserve(size + size / 16);
  appendJson(text, record);
  return text;
}
}  // namespace

std::string encodeRecord(const Json& record, bool& hasBytes) {
  hasBytes = containsBinary(record);
  // The copy with encoded bytes is built only when the record needs it.
  return hasBytes ? recordText(encodeBinary(record)) : recordText(record);
}

Json decodeRecord(const sql::Statement& st, int dataCol, int bytesCol) {
  // A text that does not parse within the depth limit kMaxStoredJsonDepth becomes a data
  // StoreError instead of a partial record.
  auto parsed = parseJson(st.getText(dataCol), kMaxStoredJsonDepth);
  if (!parsed) throw StoreError("A stored record is not valid JSON", StoreError::Kind::data);
  // Any nonzero flag counts as "bytes were encoded".
  if (st.getInt(bytesCol) != 0) decodeBinary(*parsed);
  return std::move(*parsed);
}

Json indexValue(const Json& record, const std::string& field) {
  auto it = record.find(field);
  // An absent field and a value that isValidKey rejects both give null, so the index column holds
  // NULL for them.
  if (it == record.end() || !isValidKey(*it)) return Json(nullptr);
  return *it;
}

}  // namespace zv::storage
