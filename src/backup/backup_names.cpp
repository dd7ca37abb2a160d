/*
 * Builds and parses backup file names of the form prefix, UTC stamp, "-", reduced machine name,
 * suffix. The reduction is shared by both directions, so a name is parsed back only if
 * backupFileName could have produced it.
 */
#include "backup/backup_names.hpp"

#include <unistd.h>

#include <cctype>

namespace zv::backup {

// Keeps at most 64 allowed characters and stops at the first dot. For example, "my laptop.local"
// becomes "mylaptop", and text with no allowed characters becomes "computer".
std::string safeMachineName(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (out.size() >= 64) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
    else if (c == '.') break;  // the host part of a dotted name
  }
  return out.empty() ? "computer" : out;
}

std::string machineName() {
  char buffer[256] = {};
  // The last byte is left as zero, so the buffer stays terminated even if the name is cut short.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "computer";
  return safeMachineName(buffer);
}

std::string backupFileName(std::time_t when, const std::string& machine) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(kBackupPrefix) + stamp + "-" + safeMachineName(machine) + kBackupSuffix;
}

// Checks the fixed-width stamp character by character: digits, with 'T' at position 8 and 'Z' at
// 15. The machine part must come out of safeMachineName unchanged, so parts with dots, spaces or
// over 64 characters are rejected. The stamp is then rewritten into ISO form.
std::optional<BackupName> parseBackupFileName(const std::string& name) {
  std::string prefix = kBackupPrefix, suffix = kBackupSuffix;
  // prefix + "YYYYMMDDTHHMMSSZ" + "-" + machine + suffix
  if (name.size() < prefix.size() + 16 + 2 + suffix.size()) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  std::string stamp = name.substr(prefix.size(), 16);
  for (std::size_t i = 0; i < 16; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(stamp[i]));
    if ((i == 8 && stamp[i] != 'T') || (i == 15 && stamp[i] != 'Z') || (i != 8 && i != 15 && !digit)) return std::nullopt;
  }
  if (name[prefix.size() + 16] != '-') return std::nullopt;
  std::string machine = name.substr(prefix.size() + 17, name.size() - suffix.size() - prefix.size() - 17);
  if (machine.empty() || safeMachineName(machine) != machine) return std::nullopt;
  std::string iso = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" + stamp.substr(9, 2) +
                    ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
  return BackupName{iso, machine};
}

}  // namespace zv::backup
