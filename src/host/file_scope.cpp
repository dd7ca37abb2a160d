/*
 * Decides which files the host may touch and how stored images are addressed. FileScope makes its
 * roots canonical once. Its resolve refuses bad spellings, canonicalizes the candidate and tests
 * component-wise containment in a root. LocalFiles holds three one-root scopes (data, temp,
 * data/images). urlFor maps an absolute path to a "/local-file/data|temp/..." address and resolve
 * maps back; both end in served, which narrows to the images folder and the program's own temp
 * folders. userFileScope builds the wider scope from the paths, HOME and the XDG variables.
 */
#include "host/file_scope.hpp"

#include <cstdlib>
#include <iterator>
#include <system_error>

#include "host/front_doors.hpp"
#include "util/percent_encode.hpp"

namespace zv::host {

namespace fs = std::filesystem;

namespace {

fs::path canonicalRoot(const fs::path& root) {
  std::error_code ec;
  // weakly_canonical follows links in the part of the root that exists. If it fails, lexical
  // normalization keeps the root rather than dropping it.
  fs::path real = fs::weakly_canonical(root, ec);
  if (ec) real = root.lexically_normal();
  // "/a/b/" and "/a/b" must compare the same in the prefix test below.
  if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
  return real;
}

// Containment is tested component by component, so "/a/bc" is not inside "/a/b" as a plain string
// prefix test would say. A path equal to the root counts as within.
bool isWithin(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The folders this program makes in the temp directory (see writeTempImageFile).
constexpr std::string_view kOwnTempPrefix = "zentrova-image-";

// -1 marks a character that is not a hex digit; resolve treats it as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

FileScope::FileScope(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    // Empty and relative roots are both dropped. A scope left with no roots refuses every path.
    if (root.empty() || !root.is_absolute()) continue;
    roots_.push_back(canonicalRoot(root));
  }
}

std::optional<fs::path> FileScope::resolve(std::string_view text) const {
  // An embedded NUL would cut the path short once it reaches the operating system, so it is
  // refused up front.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::nullopt;
  for (const auto& part : path) {
    // A ".." component refuses the whole path, even one that would land back inside a root, such
    // as "/home/u/../u/x".
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  // A link inside a root that points elsewhere resolves to its target, which then fails the root
  // test. A tail that does not exist yet is normalized lexically, so files about to be created can
  // still resolve.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots_) {
    // The first matching root wins, and the caller gets the canonical path rather than the text it
    // gave.
    if (isWithin(real, root)) return real;
  }
  return std::nullopt;
}

FileScope userFileScope(const Paths& paths) {
  std::string home = envOr("HOME", "");
  // An empty dataDir or tempDir becomes an empty path here, which the constructor drops.
  std::vector<fs::path> roots{paths.dataDir, paths.tempDir};
  if (!home.empty()) {
    // Documents, desktop and downloads normally live below home; when the user moved
    // them elsewhere the XDG variables name them.
    roots.emplace_back(home);
    for (const char* name : {"XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR", "XDG_DOWNLOAD_DIR"}) {
      if (const char* v = std::getenv(name); v && *v) roots.emplace_back(v);
    }
  }
  return FileScope(roots);
}

LocalFiles::LocalFiles(const fs::path& dataDir, const fs::path& tempDir)
    : data_(std::vector<fs::path>{dataDir}),
      temp_(std::vector<fs::path>{tempDir}),
      dataImages_(std::vector<fs::path>{dataDir.empty() ? fs::path() : dataDir / "images"}) {}

bool LocalFiles::served(const fs::path& real) const {
  // Any file at any depth below data/images is served, but not the folder itself.
  if (!dataImages_.roots().empty() && isWithin(real, dataImages_.roots()[0]) && real != dataImages_.roots()[0]) return true;
  if (temp_.roots().empty() || !isWithin(real, temp_.roots()[0])) return false;
  fs::path rel = real.lexically_relative(temp_.roots()[0]);
  auto first = rel.begin();
  // A folder of our own, and a file inside it (not the folder itself).
  return first != rel.end() && first->string().starts_with(kOwnTempPrefix) && std::next(first) != rel.end();
}

LocalFiles::LocalFiles(const Paths& paths) : LocalFiles(fs::path(paths.dataDir), fs::path(paths.tempDir)) {}

std::optional<std::string> LocalFiles::urlFor(std::string_view absolutePath) const {
  struct Root {
    std::string_view label;
    const FileScope* scope;
  };
  Root roots[] = {{"data", &data_}, {"temp", &temp_}};
  // The data directory may sit inside the temp directory (tests, portable setups):
  // the more specific root names the file.
  if (!data_.roots().empty() && !temp_.roots().empty() &&
      data_.roots()[0].native().size() < temp_.roots()[0].native().size()) {
    // The deeper root is tried first. Example: data "/h/.zv" and temp "/h/.zv/tmp" have lengths 6
    // < 10, so they swap and a file under the temp folder is labelled "temp".
    std::swap(roots[0], roots[1]);
  }
  for (const auto& root : roots) {
    if (root.scope->roots().empty()) continue;
    auto real = root.scope->resolve(absolutePath);
    if (!real) continue;
    // Once a root resolves the path, a refusal by served ends the search; the other root is not
    // tried.
    if (!served(*real)) return std::nullopt;
    fs::path rel = real->lexically_relative(root.scope->roots()[0]);
    if (rel.empty() || rel == ".") return std::nullopt;  // the directory itself
    // The relative path is written with forward slashes and percent-encoded behind the root's
    // label.
    return std::string(kLocalFilePrefix) + std::string(root.label) + "/" + percentEncode(rel.generic_string(), true);
  }
  return std::nullopt;
}

std::optional<fs::path> LocalFiles::resolve(std::string_view requestPath) const {
  if (!requestPath.starts_with(kLocalFilePrefix)) return std::nullopt;
  std::string_view rest = requestPath.substr(kLocalFilePrefix.size());
  // Query and fragment are cut before decoding, so an escaped "?" stays part of a file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string> segments;
  while (true) {
    auto slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%') {
        // Two characters must follow '%'. For example, "%41" decodes to 'A', while "a%4" is
        // refused.
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = hexValue(raw[i + 1]);
        int lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      // A separator or NUL, plain or hidden in an escape, would change how the path splits.
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
      segment += c;
    }
    // Empty segments also catch "//" and a trailing slash.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A root label plus at least one name is required, so "/local-file/data" alone is refused.
  if (segments.size() < 2) return std::nullopt;
  const FileScope* scope = segments[0] == "data" ? &data_ : segments[0] == "temp" ? &temp_ : nullptr;
  if (!scope || scope->roots().empty()) return std::nullopt;
  fs::path candidate = scope->roots()[0];
  for (std::size_t i = 1; i < segments.size(); ++i) candidate /= segments[i];
  // The decoded segments are joined under the canonical root and passed through the scope's own
  // resolve, which follows links. served then narrows the result to the served folders.
  auto real = scope->resolve(candidate.string());
  if (!real || !served(*real)) return std::nullopt;
  return real;
}

std::string_view localFileMime(const fs::path& path) {
  // Extensions are matched case-insensitively, so "PHOTO.JPG" gives image/jpeg. A dotfile such as
  // ".png" has no extension under std::filesystem and gets the fallback.
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"},      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},   {".avif", "image/avif"},
      {".txt", "text/plain; charset=utf-8"}, {".json", "application/json"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

}  // namespace zv::host
