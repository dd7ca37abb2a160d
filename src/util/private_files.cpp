#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zv::files {

namespace fs = std::filesystem;

void makePrivateDir(const std::string& dir, bool tightenExisting) {
  fs::path path = fs::absolute(dir).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // "dir/" names dir
  // The missing ones, outermost first: each is made 0700 as it is created.
  std::vector<fs::path> missing;
  for (fs::path p = path; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.insert(missing.begin(), p);
    if (p == p.parent_path()) break;
  }
  for (const auto& p : missing) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create directory", p, std::error_code(errno, std::generic_category()));
    }
    ::chmod(p.c_str(), 0700);  // mkdir's mode passes through the umask
  }
  if (!fs::is_directory(path)) {
    throw fs::filesystem_error("not a directory", path, std::make_error_code(std::errc::not_a_directory));
  }
  if (tightenExisting && missing.empty()) ::chmod(path.c_str(), 0700);
}

bool makePrivateFile(const std::string& path) {
  // An existing file is never opened here: closing a descriptor drops every POSIX lock
  // this process holds on the file, SQLite's included.
  if (::chmod(path.c_str(), 0600) == 0) return true;
  if (errno != ENOENT) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST && ::chmod(path.c_str(), 0600) == 0;
  bool ok = ::fchmod(fd, 0600) == 0;  // the umask may have taken bits off
  ::close(fd);
  return ok;
}

std::string writeProblem(const std::string& dir) {
  std::string probe = (fs::path(dir) / ".zentrova-write-check-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string unwritableDirMessage(const std::string& dir, const std::string& reason) {
  return "The data directory " + dir + " cannot be written (" + reason +
         "). Zentrova keeps its database there: make the directory writable, or start Zentrova with "
         "--data-dir naming a folder it can write.";
}

}  // namespace zv::files
