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

// Files the host's file functions may read and write: the data and temp directories and
// the user's home, documents, desktop and downloads directories.
FileScope userFileScope(const Paths& paths);

// The address the page loads to show a stored file: "/local-file/data/<path below the
// data directory>" or "/local-file/temp/<path below the temp directory>", each segment
// percent-encoded. Both front doors serve it from the page's own origin, so no absolute
// path of the machine appears in the page.
//
// Only images are served: the data directory's `images/` folder (never the key file, the
// database or the logs) and the folders this program writes into the temp directory
// ("zentrova-image-..."), never the rest of a temp directory other programs share.
class LocalFiles {
 public:
  LocalFiles() = default;
  LocalFiles(const std::filesystem::path& dataDir, const std::filesystem::path& tempDir);
  explicit LocalFiles(const Paths& paths);

  // The address of a file that may be served; nullopt otherwise.
  std::optional<std::string> urlFor(std::string_view absolutePath) const;
  // The real file behind a request path ("/local-file/..."); nullopt when refused. Bad
  // escapes, encoded separators or NUL, empty, "." and ".." segments, links that leave the
  // served folders, and anything outside them are refused.
  std::optional<std::filesystem::path> resolve(std::string_view requestPath) const;

 private:
  // `real` (canonical) lies in a served folder.
  bool served(const std::filesystem::path& real) const;

  FileScope data_;
  FileScope temp_;
  FileScope dataImages_;
};

inline constexpr std::string_view kLocalFilePrefix = "/local-file/";

// The media type served for a local file, by extension; "application/octet-stream" when unknown.
std::string_view localFileMime(const std::filesystem::path& path);

}  // namespace zv::host
