#include "app/paths.hpp"

#include <cstdlib>
#include <filesystem>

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
  if (!explicitDir.empty()) {
    data = explicitDir;
  } else if (const char* env = std::getenv("ZENTROVA_DATA_DIR"); env && *env) {
    data = env;
  } else {
    data = platformDataDir();
  }
  data = fs::absolute(data);
  fs::create_directories(data / "logs");
  return {data.lexically_normal().string(), fs::temp_directory_path().string(), (data / "logs").string()};
}

}  // namespace zv::app
