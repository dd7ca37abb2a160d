/*
 * Validates a chosen knowledge folder: the path must be absolute and free of NUL, must resolve
 * through canonical to an existing directory, and must not be the root; otherwise error holds the
 * reason.
 */
#include "storage/knowledge_folder.hpp"

#include <filesystem>
#include <system_error>

namespace zv::storage {

KnowledgeFolderCheck checkKnowledgeFolder(std::string_view path) {
  namespace fs = std::filesystem;
  KnowledgeFolderCheck out;
  fs::path given{std::string(path)};
  if (path.empty() || path.find('\0') != std::string_view::npos || !given.is_absolute()) {
    out.error = "the knowledge folder must be an absolute path";
    return out;
  }
  std::error_code ec;
  fs::path real = fs::canonical(given, ec);
  if (ec) {
    out.error = "folder not found: " + std::string(path);
    return out;
  }
  if (!fs::is_directory(real, ec)) {
    out.error = "not a folder: " + std::string(path);
    return out;
  }
  // The check runs on the resolved path, so a symlink pointing at the root is refused too.
  if (real == real.root_path()) {
    out.error = "the root folder cannot be a knowledge folder";
    return out;
  }
  out.path = real.string();
  return out;
}

}  // namespace zv::storage
