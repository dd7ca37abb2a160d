#pragma once
// The application settings record: one flat JSON object of 29 preferences stored under
// "zentrova:settings:state". Loading merges the stored object over the defaults
// (stored values win, unknown keys stay); a change rewrites the whole record.
// `summaryApiKey` is a secret: it is kept protected under its own key, never inside
// the record's JSON, and windows only see whether it is set.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zv {
class SecretStore;
}

namespace zv::app {

class KvStore;

inline constexpr std::string_view kSettingsKey = "zentrova:settings:state";
inline constexpr std::string_view kSummaryApiKeyKey = "zentrova:secret:summaryApiKey";
inline constexpr std::string_view kMaskedSecret = "********";

// "Option+Shift+Space" when the user-agent text names a Mac, else "Alt+Shift+Space".
std::string defaultGlobalShortcut(std::string_view userAgent);

// The 29 keys in order with their defaults.
Json defaultSettings(std::string_view userAgent);

struct SettingResult {
  bool success;
  std::string error;
};

class SettingsStore {
 public:
  SettingsStore(KvStore& kv, const SecretStore& secrets, std::string userAgent);

  // The merged record, `summaryApiKey` revealed. For the core's own use.
  const Json& record() const { return record_; }
  // The record as windows see it: `summaryApiKey` masked when set.
  Json publicRecord() const;

  // Validates the value's type for the key, then writes when it differs.
  SettingResult set(const std::string& key, const Json& value);

  void onChange(std::function<void(const Json& record)> fn) { listeners_.push_back(std::move(fn)); }

 private:
  void load();
  std::optional<std::string> persist();  // the error when nothing was stored
  void notify();

  KvStore& kv_;
  const SecretStore& secrets_;
  std::string userAgent_;
  Json record_;
  bool writing_ = false;
  std::vector<std::function<void(const Json&)>> listeners_;
};

}  // namespace zv::app
