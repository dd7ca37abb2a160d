#pragma once
// The one rule for which files the host may touch on the page's behalf.
//
// A path is inside a scope when its real location (symbolic links in the existing part
// resolved) lies in one of the scope's roots. Relative paths, ".." segments and NUL bytes
// are refused before any look-up, so a path can never step out by spelling.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::host {

struct Paths;

class FileScope {
 public:
  FileScope() = default;
  // Roots that are empty strings are skipped; the rest are made canonical once here.
  explicit FileScope(const std::vector<std::filesystem::path>& roots);

  // The canonical form of `path` when it lies inside a root; nullopt when refused.
  std::optional<std::filesystem::path> resolve(std::string_view path) const;
  bool allows(std::string_view path) const { return resolve(path).has_value(); }

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

// Files the page may show through the local-file address: the data and temp directories.
FileScope localFileScope(const Paths& paths);

// Files the host's file functions may read and write: the data and temp directories and
// the user's home, documents, desktop and downloads directories.
FileScope userFileScope(const Paths& paths);

// The path of the address the page loads to show a local file: "/local-file/" followed by
// the absolute path with each segment percent-encoded ("/" stays the separator).
std::string localFileUrl(const std::filesystem::path& absolutePath);

inline constexpr std::string_view kLocalFilePrefix = "/local-file/";

// Decodes the part of a request path after "/local-file" back into an absolute path.
// Refuses bad escapes and encoded separators or NUL inside a segment.
std::optional<std::string> decodeLocalFilePath(std::string_view encoded);

// The media type served for a local file, by extension; "application/octet-stream" when unknown.
std::string_view localFileMime(const std::filesystem::path& path);

}  // namespace zv::host
