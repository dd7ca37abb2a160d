#pragma once
// Where this computer backs up to, kept in "backup-settings.json" in the data directory
// (mode 0600) rather than in the database: restoring a backup must not change the server
// this computer uses, and a backup must not carry it. The password is sealed with the
// secret store like API keys and shown to windows only as "********".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zv {
class SecretStore;
}

namespace zv::backup {

inline constexpr const char* kMaskedPassword = "********";

struct BackupSettings {
  std::string url;
  std::string user;
  std::string password;  // plain, in memory only
  bool autoBackup = false;
  int intervalHours = 24;
  std::int64_t lastBackupAt = 0;   // ms since the epoch, 0 = never
  std::int64_t lastAttemptAt = 0;  // the last automatic try, successful or not
  std::string lastError;           // catalogue key of the last automatic backup's failure
};

class BackupSettingsFile {
 public:
  BackupSettingsFile(std::filesystem::path dataDir, const SecretStore& secrets);

  // The stored settings; defaults when the file is missing or unreadable.
  BackupSettings load() const;
  // Throws std::runtime_error when the file cannot be written.
  void save(const BackupSettings& settings) const;

  // What windows see: the password masked, `hasPassword` telling whether one is set.
  static Json publicRecord(const BackupSettings& settings);

 private:
  std::filesystem::path path_;
  const SecretStore& secrets_;
};

// Shortest and longest automatic backup interval, in hours.
inline constexpr int kMinIntervalHours = 1;
inline constexpr int kMaxIntervalHours = 24 * 30;

}  // namespace zv::backup
