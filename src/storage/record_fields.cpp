/*
 * Reads and writes typed fields of a record's JSON object while keeping what the types cannot
 * express. Each reader returns nullopt when the record is not an object, the field is absent, or
 * the value has another type. Each writer either sets the field or, when given nothing, uses
 * eraseIf to erase only a stored value of its own type. writeInteger and writeNumber skip the
 * write when the stored value is numerically equal, so reading a field and writing it back leaves
 * the stored spelling as it was.
 */
#include "storage/record_fields.hpp"

#include <cmath>

namespace zv::storage::record_fields {

namespace {
// A non-object record gives nullptr, so every reader sees it as having no fields.
const Json* find(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

bool isWhole(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // A float counts as whole when it is finite, has no fraction and is below 9.2e18 in magnitude,
  // just inside the int64 range, so the cast in wholeOf stays in range. 1.7e12 is whole; 2.5 and
  // 1e19 are not.
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
}

std::int64_t wholeOf(const Json& v) {
  // Callers check isWhole first, so this cast drops no fraction.
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

// Removes `name` when its stored value is one the typed field could have held.
template <class Holds>
void eraseIf(Json& out, const char* name, Holds holds) {
  auto it = out.find(name);
  if (it != out.end() && holds(*it)) out.erase(it);
}
}  // namespace

std::optional<std::string> readText(const Json& record, const char* name) {
  const Json* v = find(record, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> readInteger(const Json& record, const char* name) {
  const Json* v = find(record, name);
  if (!v || !isWhole(*v)) return std::nullopt;
  // isWhole accepts any unsigned integer, so values above INT64_MAX are refused here rather than
  // cast to a negative number.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return wholeOf(*v);
}

std::optional<double> readNumber(const Json& record, const char* name) {
  const Json* v = find(record, name);
  if (!v || !v->is_number()) return std::nullopt;
  // Integers also read as doubles; magnitudes above 2^53 can lose precision.
  return v->get<double>();
}

std::optional<bool> readFlag(const Json& record, const char* name) {
  const Json* v = find(record, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Json readValue(const Json& record, const char* name) {
  const Json* v = find(record, name);
  // Absence reads as a null Json, the same as a stored null.
  return v ? *v : Json();
}

void writeText(Json& out, const char* name, const std::optional<std::string>& value) {
  if (value) {
    out[name] = *value;
  } else {
    // Only a string is erased; a value of another type under this name was never readable as text,
    // so it stays.
    eraseIf(out, name, [](const Json& v) { return v.is_string(); });
  }
}

void writeInteger(Json& out, const char* name, const std::optional<std::int64_t>& value) {
  if (!value) return eraseIf(out, name, [](const Json& v) { return isWhole(v); });
  // The same number stays in its stored spelling (1.7e12 is not rewritten as an integer).
  if (const Json* stored = find(out, name); stored && isWhole(*stored) && wholeOf(*stored) == *value) return;
  // Otherwise the integer replaces whatever was stored, including a value of another type.
  out[name] = *value;
}

void writeNumber(Json& out, const char* name, const std::optional<double>& value) {
  if (!value) return eraseIf(out, name, [](const Json& v) { return v.is_number(); });
  // Equality uses double comparison, so a stored 3 meeting the value 3.0 keeps the stored 3.
  if (const Json* stored = find(out, name); stored && stored->is_number() && stored->get<double>() == *value) return;
  out[name] = *value;
}

void writeFlag(Json& out, const char* name, const std::optional<bool>& value) {
  if (value) {
    out[name] = *value;
  } else {
    eraseIf(out, name, [](const Json& v) { return v.is_boolean(); });
  }
}

void writeValue(Json& out, const char* name, const Json& value) {
  if (!value.is_null()) {
    out[name] = value;
  } else {
    // Any non-null stored value is erased; a stored null is left in place.
    eraseIf(out, name, [](const Json& v) { return !v.is_null(); });
  }
}

}  // namespace zv::storage::record_fields
