/*
 * Keeps the settings record in memory, backed by one JSON value in the key-value store, with the
 * summary API key kept apart in protected form under its own key. load lays the stored values over
 * the defaults and unseals the key. set checks the value against the key's kind, writes the key
 * separately, persists the rest with the key blanked, and then tells listeners. The writing_ flag
 * marks the store's own writes, so its change listener reloads only when another writer touched
 * one of the two keys.
 */
#include "app/settings_store.hpp"

#include <utility>

#include "app/kv_store.hpp"
#include "util/log.hpp"
#include "util/secret_store.hpp"
#include "util/json_depth.hpp"

namespace zv::app {

namespace {
const log::Logger logger("SettingsStore");

// The values each known key accepts; fits checks a value against its kind.
enum class Kind { text, boolean, numberOrNull, textOrNull, theme, scroll, acceleration, seconds };

// Unknown keys throw out_of_range, which set turns into an error result. std::less<> lets a
// string_view be looked up without building a string.
Kind kindOf(std::string_view key) {
  static const std::map<std::string, Kind, std::less<>> kinds = {
      {"currentModel", Kind::text},
      {"currentProvider", Kind::text},
      {"defaultModelTemperature", Kind::numberOrNull},
      {"defaultModelMaxTokens", Kind::numberOrNull},
      {"enableAiSummary", Kind::boolean},
      {"enableSeparateSummaryModel", Kind::boolean},
      {"summaryModel", Kind::text},
      {"summaryProvider", Kind::text},
      {"summaryApiKey", Kind::textOrNull},
      {"summaryBaseURL", Kind::textOrNull},
      {"enableSeparateMemoryModel", Kind::boolean},
      {"memoryModel", Kind::text},
      {"memoryProvider", Kind::text},
      {"enableDefaultModel", Kind::boolean},
      {"defaultModel", Kind::text},
      {"defaultProvider", Kind::text},
      {"enableGlobalShortcut", Kind::boolean},
      {"globalShortcut", Kind::text},
      {"sendMessageWithModifier", Kind::boolean},
      {"newChatShortcut", Kind::text},
      {"showTokenUsage", Kind::boolean},
      {"theme", Kind::theme},
      {"messageScrollBehavior", Kind::scroll},
      {"showEditConfigMenu", Kind::boolean},
      {"showGlobalShortcutSettings", Kind::boolean},
      {"enableUserExperienceImprovement", Kind::boolean},
      // Not in the default record: absent reads as "auto".
      {"hardwareAcceleration", Kind::acceleration},
      {"mcpConnectTimeoutSeconds", Kind::seconds},
      {"mcpToolCallTimeoutSeconds", Kind::seconds},
      {"webReaderUrl", Kind::text},
  };
  auto it = kinds.find(key);
  if (it == kinds.end()) throw std::out_of_range("unknown setting");
  return it->second;
}

bool fits(Kind kind, const Json& v) {
  switch (kind) {
    case Kind::text: return v.is_string();
    case Kind::boolean: return v.is_boolean();
    case Kind::numberOrNull: return v.is_null() || v.is_number();
    case Kind::textOrNull: return v.is_null() || v.is_string();
    case Kind::theme: return v == "system" || v == "light" || v == "dark";
    case Kind::scroll: return v == "bottom" || v == "top";
    case Kind::acceleration: return v == "auto" || v == "on" || v == "off";
    // Bounds are exclusive of 0 and inclusive of 3600: 3600 is accepted, while 0 and 3600.5 are
    // refused.
    case Kind::seconds: return v.is_number() && v.get<double>() > 0 && v.get<double>() <= 3600;
  }
  // Reached only if kind holds a value outside the enumerators.
  return false;
}
}  // namespace

// Any user agent containing "Mac" gets the Option form.
std::string defaultGlobalShortcut(std::string_view userAgent) {
  return userAgent.find("Mac") != std::string_view::npos ? "Option+Shift+Space" : "Alt+Shift+Space";
}

Json defaultSettings(std::string_view userAgent) {
  return Json{
      {"currentModel", ""},
      {"currentProvider", ""},
      {"defaultModelTemperature", nullptr},
      {"defaultModelMaxTokens", nullptr},
      {"enableAiSummary", true},
      {"enableSeparateSummaryModel", false},
      {"summaryModel", ""},
      {"summaryProvider", ""},
      {"summaryApiKey", nullptr},
      {"summaryBaseURL", nullptr},
      {"enableSeparateMemoryModel", false},
      {"memoryModel", ""},
      {"memoryProvider", ""},
      {"enableDefaultModel", false},
      {"defaultModel", ""},
      {"defaultProvider", ""},
      {"enableGlobalShortcut", false},
      {"globalShortcut", defaultGlobalShortcut(userAgent)},
      {"sendMessageWithModifier", false},
      {"newChatShortcut", "CommandOrControl+N"},
      {"showTokenUsage", true},
      {"theme", "system"},
      {"messageScrollBehavior", "bottom"},
      {"showEditConfigMenu", true},
      {"showGlobalShortcutSettings", false},
      {"enableUserExperienceImprovement", true},
      // Limits of MCP requests: connecting and initialising, and one tool call.
      {"mcpConnectTimeoutSeconds", 15},
      {"mcpToolCallTimeoutSeconds", 120},
      // The page-reading service of the "fetchWeb" tool.
      {"webReaderUrl", "https://r.jina.ai"},
  };
}

// Loads before subscribing, so the writes load itself makes cannot trigger a reload.
SettingsStore::SettingsStore(KvStore& kv, const SecretStore& secrets, std::string userAgent)
    : kv_(kv), secrets_(secrets), userAgent_(std::move(userAgent)) {
  load();
  kv_.onChange([this](const std::string& key, const std::optional<std::string>&) {
    // A write that did not come through this store (another window wrote the key).
    if (writing_ || (key != kSettingsKey && key != kSummaryApiKeyKey)) return;
    load();
    notify();
  });
  // A clear resets the record in memory to defaults and notifies, but writes nothing.
  kv_.onClear([this] {
    record_ = defaultSettings(userAgent_);
    notify();
  });
}

void SettingsStore::load() {
  Json defaults = defaultSettings(userAgent_);
  auto text = kv_.get(kSettingsKey);
  // With nothing stored, the defaults are written at once, so the key exists afterwards.
  if (!text) {
    record_ = defaults;
    persist();
  } else {
    auto stored = parseJson(*text, kMaxStoredJsonDepth);
    if (!stored || !stored->is_object()) {
      logger.error("stored settings are not a JSON object; using defaults until the next change");
      record_ = defaults;
    } else {
      record_ = *stored;
      // Keys missing from storage take their defaults; unknown stored keys are kept as they are.
      for (auto& [key, value] : defaults.items()) {
        if (!record_.contains(key)) record_[key] = value;
      }
    }
  }
  // Older data kept the key in clear text inside the record: move it to protected form.
  Json& inRecord = record_["summaryApiKey"];
  // operator[] creates the key as null when absent, so a record without it skips the move.
  if (inRecord.is_string()) {
    std::string plain = inRecord.get<std::string>();
    // The flag makes the change listener ignore this write instead of reloading in the middle of a
    // load.
    writing_ = true;
    kv_.set(std::string(kSummaryApiKeyKey), secrets_.protect(plain));
    writing_ = false;
    persist();
  }
  // The sealed key overrides the record; if it cannot be revealed, the record keeps the value it
  // was loaded with.
  if (auto sealed = kv_.get(kSummaryApiKeyKey)) {
    auto plain = secrets_.reveal(*sealed);
    if (plain) {
      record_["summaryApiKey"] = *plain;
      log::addSecret(*plain);
    } else {
      logger.warn("summaryApiKey could not be unsealed; treating it as unset");
    }
  }
}

// Stores a copy with the key nulled, so the plain key never enters the settings value. A write
// failure comes back as error text, not an exception.
std::optional<std::string> SettingsStore::persist() {
  Json stored = record_;
  stored["summaryApiKey"] = nullptr;
  writing_ = true;
  std::optional<std::string> error;
  try {
    kv_.set(std::string(kSettingsKey), stored.dump());
  } catch (const std::exception& e) {
    logger.error("failed to write settings:", e);
    error = e.what();
  }
  writing_ = false;
  return error;
}

// A string key is replaced by the mask; a null key stays null, so windows can tell "set" from
// "unset".
Json SettingsStore::publicRecord() const {
  Json out = record_;
  if (out["summaryApiKey"].is_string()) out["summaryApiKey"] = kMaskedSecret;
  return out;
}

void SettingsStore::notify() {
  // Listeners receive the full record, including the revealed key.
  for (auto& fn : listeners_) fn(record_);
}

SettingResult SettingsStore::set(const std::string& key, const Json& value) {
  Kind kind;
  try {
    kind = kindOf(key);
  } catch (const std::out_of_range&) {
    return {false, "unknown setting: " + key};
  }
  if (!fits(kind, value)) return {false, "invalid value for setting " + key};
  // An unchanged value succeeds with no write and no notification.
  if (record_[key] == value) return {true, {}};
  if (key == "summaryApiKey") {
    // The masked form echoed back by a window means "unchanged".
    if (value == kMaskedSecret) return {true, {}};
    writing_ = true;
    try {
      if (value.is_string()) {
        kv_.set(std::string(kSummaryApiKeyKey), secrets_.protect(value.get<std::string>()));
        log::addSecret(value.get<std::string>());
      } else {
        kv_.set(std::string(kSummaryApiKeyKey), std::nullopt);
      }
    } catch (const std::exception& e) {
      // The flag is reset on failure too; otherwise the listener would ignore every later outside
      // change.
      writing_ = false;
      logger.error("failed to write settings:", e);
      return {false, e.what()};
    }
    writing_ = false;
  }
  // Nothing stored, nothing changed: the record stays as it was and no window is told.
  Json previous = std::exchange(record_[key], value);
  // If persisting fails, the old value goes back into the record and listeners are not notified.
  if (auto error = persist()) {
    record_[key] = std::move(previous);
    return {false, "The setting was not saved: " + *error};
  }
  notify();
  return {true, {}};
}

}  // namespace zv::app
