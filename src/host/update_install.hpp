#pragma once
// Installing a downloaded update bundle over the running program's folder.
//
// An installed program lives in <prefix>/lib/zentrova (the program and its window module;
// <prefix>/bin/zentrova links to it). A bundle is the whole install tree; its lib/zentrova
// is unpacked next to the installed folder and swapped in with one rename, and the folder
// it replaces is kept as lib/zentrova.previous for one rollback.
#include <filesystem>
#include <optional>
#include <string>

#include "host/minisign.hpp"

namespace zv::host {

inline constexpr const char* kProgramSubtree = "lib/zentrova";

// The running program's folder when it is an installed one (…/lib/zentrova); nullopt for
// a program run from its build folder.
std::optional<std::filesystem::path> installedProgramDir(const std::filesystem::path& program);

// Throws unless `bundle` carries a valid signature by `key` whose trusted comment names
// `version`, and `version` is newer than `runningVersion` (no downgrade, no replay).
void verifyBundle(const std::filesystem::path& bundle, const std::string& signature, const MinisignPublicKey& key,
                  const std::string& version, const std::string& runningVersion);

// Verifies the bundle as above, checks and unpacks it, and swaps it in for `programDir`.
void installBundle(const std::filesystem::path& bundle, const std::string& signature, const MinisignPublicKey& key,
                   const std::string& version, const std::string& runningVersion,
                   const std::filesystem::path& programDir);

std::filesystem::path previousProgramDir(const std::filesystem::path& programDir);

}  // namespace zv::host
