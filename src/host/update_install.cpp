/*
 * Installs a downloaded update bundle over an installed program folder. verifyBundle refuses any
 * bundle that is not newer than the running version or whose signature names another version.
 * installBundle repeats that check, unpacks the bundle into a staging folder beside the target,
 * checks what it holds and swaps it in, keeping the replaced folder as the rollback copy.
 */
#include "host/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/bundle_archive.hpp"
#include "host/update_manifest.hpp"

namespace zv::host {

namespace fs = std::filesystem;

// Links are resolved first, so /opt/x/lib/zentrova/zentrova yields /opt/x/lib/zentrova; any other
// layout, or a path that cannot be resolved, gives nullopt.
std::optional<fs::path> installedProgramDir(const fs::path& program) {
  std::error_code ec;
  fs::path folder = fs::canonical(program, ec).parent_path();
  if (ec || folder.filename() != "zentrova" || folder.parent_path().filename() != "lib") return std::nullopt;
  return folder;
}

fs::path previousProgramDir(const fs::path& programDir) {
  return programDir.parent_path() / (programDir.filename().string() + ".previous");
}

void verifyBundle(const fs::path& bundle, const std::string& signature, const MinisignPublicKey& key,
                  const std::string& version, const std::string& runningVersion) {
  if (!isNewerVersion(version, runningVersion)) {
    throw std::runtime_error("version " + version + " is not newer than the running " + runningVersion);
  }
  // The signature is checked against the bundle's BLAKE2b-512 hash, and the string verifyMinisign
  // yields is read as the trusted comment.
  std::string comment = verifyMinisign(key, parseMinisignSignature(signature), blake2b512File(bundle));
  std::string signedFor = signedVersion(comment);
  if (signedFor != version) {
    throw std::runtime_error("the bundle is signed for version \"" + signedFor + "\", not " + version);
  }
}

void installBundle(const fs::path& bundle, const std::string& signature, const MinisignPublicKey& key,
                   const std::string& version, const std::string& runningVersion, const fs::path& programDir) {
  verifyBundle(bundle, signature, key, version, runningVersion);

  // Staging beside the program folder keeps the renames below on one filesystem; leftovers from an
  // earlier attempt are removed first.
  fs::path staging = programDir.parent_path() / ".zentrova.update";
  fs::remove_all(staging);
  try {
    unpackBundle(bundle, kProgramSubtree, staging);
    struct stat st {};
    if (::stat((staging / "zentrova").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
      throw std::runtime_error("bundle: it holds no program");
    }
    if (!fs::is_regular_file(staging / "libzentrova_desktop.so")) throw std::runtime_error("bundle: it holds no window module");

    fs::path previous = previousProgramDir(programDir);
    fs::remove_all(previous);
    // One atomic exchange: the program folder is never missing. Filesystems without it
    // take two renames.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, programDir.c_str(), RENAME_EXCHANGE) == 0) {
      // After the exchange the staging path holds the old folder, which becomes the rollback copy.
      fs::rename(staging, previous);
    } else if (errno == EINVAL || errno == ENOSYS) {
      fs::rename(programDir, previous);
      try {
        fs::rename(staging, programDir);
      } catch (...) {
        fs::rename(previous, programDir);
        throw;
      }
    } else {
      throw std::runtime_error("cannot replace " + programDir.string() + ": " + std::strerror(errno));
    }
  } catch (...) {
    // Any failure removes the staging folder, ignoring errors, and rethrows the original
    // exception.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
}

}  // namespace zv::host
