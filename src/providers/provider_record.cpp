/*
 * Converts a ProviderRecord to and from the JSON object form used for storage and snapshots.
 * toJson writes every field, turns absent optional URLs into null and adds the model list only on
 * request. providerFromJson starts from a default record and overwrites only the fields that are
 * present with the expected JSON type, so partial or malformed input yields defaults instead of an
 * error.
 */
#include "providers/provider_record.hpp"

namespace zv::providers {

Json toJson(const ProviderRecord& r, bool withModels) {
  Json j = Json::object();
  j["key"] = r.key;
  j["origin"] = r.origin;
  j["providerType"] = r.providerType;
  j["displayName"] = r.displayName;
  j["apiKey"] = r.apiKey;
  // An empty optional becomes an explicit null, so the key is always present; callers that need
  // the stored form drop it again.
  j["baseUrl"] = r.baseUrl ? Json(*r.baseUrl) : Json(nullptr);
  j["defaultBaseUrl"] = r.defaultBaseUrl ? Json(*r.defaultBaseUrl) : Json(nullptr);
  j["showApiKey"] = r.showApiKey;
  j["showBaseUrl"] = r.showBaseUrl;
  j["showDelete"] = r.showDelete;
  j["isActive"] = r.isActive;
  // Only the snapshot form carries the models; the stored form keeps them in their own table.
  if (withModels) j["selectedModels"] = r.selectedModels;
  return j;
}

namespace {
// Leaves out unchanged when the field is missing or is not a string, so the record's default
// survives.
void readString(const Json& j, const char* name, std::string& out) {
  if (auto it = j.find(name); it != j.end() && it->is_string()) out = it->get<std::string>();
}
void readOptString(const Json& j, const char* name, std::optional<std::string>& out) {
  if (auto it = j.find(name); it != j.end() && it->is_string()) out = it->get<std::string>();
}
void readBool(const Json& j, const char* name, bool& out) {
  if (auto it = j.find(name); it != j.end() && it->is_boolean()) out = it->get<bool>();
}
}  // namespace

ProviderRecord providerFromJson(const Json& j) {
  ProviderRecord r;
  // A non-object such as an array, null or scalar yields an all-default record with an empty key.
  if (!j.is_object()) return r;
  readString(j, "key", r.key);
  readString(j, "origin", r.origin);
  readString(j, "providerType", r.providerType);
  readString(j, "displayName", r.displayName);
  readString(j, "apiKey", r.apiKey);
  readOptString(j, "baseUrl", r.baseUrl);
  readOptString(j, "defaultBaseUrl", r.defaultBaseUrl);
  readBool(j, "showApiKey", r.showApiKey);
  readBool(j, "showBaseUrl", r.showBaseUrl);
  readBool(j, "showDelete", r.showDelete);
  readBool(j, "isActive", r.isActive);
  // Non-string entries are skipped one by one, e.g. ["a", 3, "b"] gives {"a", "b"}.
  if (auto it = j.find("selectedModels"); it != j.end() && it->is_array()) {
    for (const auto& m : *it)
      if (m.is_string()) r.selectedModels.push_back(m.get<std::string>());
  }
  return r;
}

}  // namespace zv::providers
