#pragma once
// Backup file names carry their UTC time and the machine that made them, so the list
// on the server can show both without opening any file:
// "zentrova-backup-20261216T010500Z-laptop.tar.gz".
#include <ctime>
#include <optional>
#include <string>

namespace zv::backup {

inline constexpr const char* kBackupPrefix = "zentrova-backup-";
inline constexpr const char* kBackupSuffix = ".tar.gz";

// This computer's name, reduced to letters, digits, "-" and "_" (at most 64), or "computer".
std::string machineName();
// The same reduction for any text.
std::string safeMachineName(const std::string& raw);

std::string backupFileName(std::time_t when, const std::string& machine);

struct BackupName {
  std::string createdAt;  // ISO 8601 UTC, "2026-12-16T01:05:00Z"
  std::string machine;
};
// Reads a name made by backupFileName; nullopt for every other file.
std::optional<BackupName> parseBackupFileName(const std::string& name);

}  // namespace zv::backup
