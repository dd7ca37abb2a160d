/*
 * Builds and reads the answer records the header describes. Failure::withDetail and toJson take a
 * catalogue code from failureKeyFor, success merges the given fields after the flag, and succeeded
 * checks that flag.
 */
#include "util/result.hpp"

#include <stdexcept>

#include "util/failure_keys.hpp"

namespace zv {

Failure Failure::withDetail(std::string_view text, std::string_view detail) {
  // A detail equal to the text adds nothing, so it is dropped and the failure is just the text
  // with its code.
  if (detail == text) detail = {};
  const char* key = failureKeyFor(text);
  Failure out(std::string(detail.empty() ? text : detail), key ? key : "");
  // errorParams is added only when both a code and a detail exist; without a code the detail alone
  // is the error.
  if (key && !detail.empty()) out.details["errorParams"] = Json{{"detail", detail}};
  return out;
}

Json toJson(const Failure& failure) {
  Json out{{"success", false}};
  if (!failure.error.empty()) out["error"] = failure.error;
  if (!failure.code.empty()) {
    out["errorKey"] = failure.code;
  } else if (const char* key = failureKeyFor(failure.error); key && !failure.error.empty()) {
    out["errorKey"] = key;
  }
  if (failure.details.is_object()) {
    // Details are written last, so a detail named success, error or errorKey overwrites that
    // field.
    for (const auto& [name, value] : failure.details.items()) out[name] = value;
  }
  return out;
}

void to_json(Json& out, const Failure& failure) { out = toJson(failure); }

Json success(Json fields) {
  if (!fields.is_null() && !fields.is_object()) throw std::invalid_argument("a result's fields must be an object");
  Json out{{"success", true}};
  if (fields.is_object()) {
    for (auto& [name, value] : fields.items()) out[name] = std::move(value);
  }
  return out;
}

bool succeeded(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("success");
  // Only a boolean true counts; "true" or 1 reads as a failure.
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zv
