#pragma once
// Restoring a backup in two steps, so that a failure anywhere changes nothing:
// stageRestore checks a downloaded archive completely and unpacks it into
// "<dataDir>/restore-pending", marked ready only at the end; applyPendingRestore, run
// at start-up before the database is opened (the data-directory lock held), swaps the
// staged database and images in. A swap cut short by a crash is finished at the next
// start; an unfinished staging is thrown away. Blocking: run on a worker thread or
// before the loop starts.
#include <filesystem>
#include <string>

namespace zv::backup {

inline constexpr const char* kRestorePending = "restore-pending";

// A restore that cannot go ahead: `key` is the catalogue key shown to the user.
struct RestoreError : std::runtime_error {
  RestoreError(std::string errorKey, const std::string& message) : std::runtime_error(message), key(std::move(errorKey)) {}
  std::string key;
};

// Checks the archive (well formed, nothing outside its folder, a database that passes
// `PRAGMA integrity_check`, holds the chat tables and is not from a newer version) and
// stages it. Throws RestoreError ("backup.error.corrupt", "backup.error.newerVersion",
// "backup.error.diskFull"); nothing is staged then.
void stageRestore(const std::filesystem::path& archive, const std::filesystem::path& dataDir);

// Whether a staged restore waits for the next start.
bool restorePending(const std::filesystem::path& dataDir);

// Throws away a staging (ready or not).
void discardRestore(const std::filesystem::path& dataDir);

// Swaps a ready staging in; true when one was applied. Throws std::runtime_error when a
// file cannot be moved (the staging stays, and the next start tries again).
bool applyPendingRestore(const std::filesystem::path& dataDir);

}  // namespace zv::backup
