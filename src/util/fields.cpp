/*
 * Reads named JSON fields. The record readers return empty or nullopt on anything unexpected. The
 * parameter readers first require an object through paramsObject and throw InvalidParams through
 * refuse, naming the field.
 */
#include "util/fields.hpp"

#include <cstdint>

#include "util/rpc.hpp"

namespace zv {

namespace {
// Returns null for a non-object as well as for a missing name, so callers handle both cases the
// same way.
const Json* find(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void refuse(std::string_view name, const char* what) {
  throw InvalidParams("\"" + std::string(name) + "\" must be " + what);
}
}  // namespace

std::string fieldText(const Json& record, std::string_view name) {
  const Json* v = find(record, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::int64_t> fieldNumber(const Json& record, std::string_view name) {
  const Json* v = find(record, name);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Out of range (or not finite) has no whole-number reading.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // An unsigned value above INT64_MAX, such as 2^63, has no int64 reading.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

const Json& paramsObject(const Json& params) {
  if (!params.is_object()) throw InvalidParams("params must be an object");
  return params;
}

std::string requireText(const Json& params, std::string_view name) {
  const Json* v = find(paramsObject(params), name);
  if (!v || !v->is_string()) refuse(name, "a string");
  return v->get<std::string>();
}

std::string requireNonEmptyText(const Json& params, std::string_view name) {
  const Json* v = find(paramsObject(params), name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) refuse(name, "a non-empty string");
  return v->get<std::string>();
}

std::optional<std::string> optionalText(const Json& params, std::string_view name) {
  const Json* v = find(paramsObject(params), name);
  // Null counts as absent here, unlike in requireText.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) refuse(name, "a string");
  return v->get<std::string>();
}

}  // namespace zv
