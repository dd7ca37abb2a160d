/*
 * Reads and writes the backup settings as a JSON object, sealing the password through the secret
 * store on save and revealing it on load. load never throws on bad content: each field falls back
 * to its default when missing or of the wrong type. save writes a private temporary file and
 * renames it over the real one.
 */
#include "backup/backup_settings.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/secret_store.hpp"

namespace zv::backup {

namespace fs = std::filesystem;

namespace {
const log::Logger logger("Backup");
}

BackupSettingsFile::BackupSettingsFile(fs::path dataDir, const SecretStore& secrets)
    : path_(std::move(dataDir) / "backup-settings.json"), secrets_(secrets) {}

BackupSettings BackupSettingsFile::load() const {
  BackupSettings out;
  std::ifstream in(path_);
  // A missing file is the normal first-run case and yields defaults without a warning; only
  // content that is not a JSON object is logged.
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  auto json = parseJson(text.str());
  if (!json || !json->is_object()) {
    logger.warn("backup settings unreadable; using defaults");
    return out;
  }
  auto str = [&](const char* key) {
    auto it = json->find(key);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* key) -> std::int64_t {
    auto it = json->find(key);
    return it != json->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  out.url = str("url");
  out.user = str("user");
  // The file holds the sealed form; an empty value means no password was saved.
  if (std::string sealed = str("password"); !sealed.empty()) {
    if (auto plain = secrets_.reveal(sealed)) {
      out.password = *plain;
      log::addSecret(out.password);
    } else {
      logger.warn("the backup password could not be unsealed; treating it as unset");
    }
  }
  auto autoIt = json->find("autoBackup");
  out.autoBackup = autoIt != json->end() && autoIt->is_boolean() && autoIt->get<bool>();
  auto hours = num("intervalHours");
  // Missing or out-of-range values fall back to 24, so 0 or 721 become 24 while 720, thirty days,
  // is kept.
  out.intervalHours = hours >= kMinIntervalHours && hours <= kMaxIntervalHours ? static_cast<int>(hours) : 24;
  out.lastBackupAt = num("lastBackupAt");
  out.lastAttemptAt = num("lastAttemptAt");
  out.lastError = str("lastError");
  return out;
}

void BackupSettingsFile::save(const BackupSettings& s) const {
  Json json{{"url", s.url},
            {"user", s.user},
            {"password", s.password.empty() ? std::string() : secrets_.protect(s.password)},
            {"autoBackup", s.autoBackup},
            {"intervalHours", s.intervalHours},
            {"lastBackupAt", s.lastBackupAt},
            {"lastAttemptAt", s.lastAttemptAt},
            {"lastError", s.lastError}};
  fs::path temporary = path_;
  temporary += ".tmp";
  // The file is made private before the JSON, sealed password included, is written into it.
  files::makePrivateFile(temporary.string());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json.dump(2) << '\n';
    // A failed write throws before the rename, so the existing settings file stays as it was.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path_);
}

Json BackupSettingsFile::publicRecord(const BackupSettings& s) {
  return Json{{"url", s.url},
              {"user", s.user},
              {"password", s.password.empty() ? "" : kMaskedPassword},
              {"hasPassword", !s.password.empty()},
              {"autoBackup", s.autoBackup},
              {"intervalHours", s.intervalHours},
              {"lastBackupAt", s.lastBackupAt ? Json(s.lastBackupAt) : Json(nullptr)},
              {"lastError", s.lastError.empty() ? Json(nullptr) : Json(s.lastError)}};
}

}  // namespace zv::backup
