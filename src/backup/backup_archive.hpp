#pragma once
// A backup archive: a gzip-compressed tar with one top folder "zentrova-backup" that
// holds "manifest.json" and "data/" (the database snapshot "data/zentrova.db" and the
// image files under "data/images/"). Written and read in pieces, so memory stays flat
// whatever the size of the data. Blocking: run on a worker thread.
#include <filesystem>
#include <string>

namespace zv::backup {

inline constexpr const char* kArchiveTop = "zentrova-backup";
inline constexpr const char* kArchiveDataFolder = "data";

// A consistent copy of the database at `databasePath` written to `target` (which must
// not exist), read through a connection of its own so the app thread is not held up.
// Throws std::runtime_error.
void snapshotDatabase(const std::filesystem::path& databasePath, const std::filesystem::path& target);

// Writes the archive (mode 0600) from a database snapshot and the images folder (which
// may be missing). `manifest` is a JSON text. Throws std::runtime_error; "ENOSPC" starts
// the message when the disk is full.
void writeBackupArchive(const std::filesystem::path& databaseSnapshot, const std::filesystem::path& imagesDir,
                        const std::string& manifest, const std::filesystem::path& archive);

// Snapshot plus archive of a data directory's database and images, using `workDir` for
// the snapshot. Throws as above.
void backupDataDir(const std::filesystem::path& dataDir, const std::filesystem::path& workDir,
                   const std::string& manifest, const std::filesystem::path& archive);

}  // namespace zv::backup
