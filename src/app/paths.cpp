#include "app/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "util/private_files.hpp"

namespace zv::app {

namespace fs = std::filesystem;

namespace {
fs::path platformDataDir() {
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::temp_directory_path();
#if defined(__APPLE__)
  return base / "Library" / "Application Support" / "com.zentrova.app";
#else
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "com.zentrova.app";
  return base / ".local" / "share" / "com.zentrova.app";
#endif
}
}  // namespace

DataPaths resolveDataPaths(const std::string& explicitDir) {
  fs::path data;
  bool chosen = true;
  if (!explicitDir.empty()) {
    data = explicitDir;
  } else if (const char* env = std::getenv("ZENTROVA_DATA_DIR"); env && *env) {
    data = env;
  } else {
    data = platformDataDir();
    chosen = false;
  }
  data = fs::absolute(data);
  // A directory the user named is tightened only when it is plainly ours (it holds our
  // database, or nothing yet): naming a shared folder must not change its mode.
  std::error_code ec;
  bool ours = !chosen || fs::exists(data / "zentrova.db", ec) || !fs::exists(data, ec) || fs::is_empty(data, ec);
  try {
    files::makePrivateDir(data.string(), ours);
    files::makePrivateDir((data / "logs").string(), true);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(files::unwritableDirMessage(data.string(), e.code().message()));
  }
  return {data.lexically_normal().string(), fs::temp_directory_path().string(), (data / "logs").string()};
}

}  // namespace zv::app
