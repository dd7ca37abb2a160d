/*
 * File operations done on the user's behalf. Each one resolves its path through the given
 * FileScope and acts only on the canonical path returned. A refusal reports kOutsideScope with the
 * path as given, and system failures report their error message. On success the value is set and
 * the error is empty. The path helpers at the end touch no files.
 */
#include "host/host_files.hpp"

#include <fstream>
#include <system_error>

namespace zv::host {

namespace fs = std::filesystem;

namespace {
template <class T>
FileResult<T> refused(std::string_view path) {
  return {std::nullopt, std::string(kOutsideScope) + ": " + std::string(path)};
}
template <class T>
FileResult<T> failed(const std::error_code& ec) {
  return {std::nullopt, ec.message()};
}
}  // namespace

FileResult<std::string> readFile(const FileScope& scope, std::string_view path) {
  auto real = scope.resolve(path);
  if (!real) return refused<std::string>(path);
  std::ifstream in(*real, std::ios::binary);
  // Opening and reading fail with separate messages; both quote the path as given.
  if (!in) return {std::nullopt, "cannot open file: " + std::string(path)};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a failure: eof and fail are expected after reading through to the end.
  if (in.bad()) return {std::nullopt, "cannot read file: " + std::string(path)};
  return {std::move(data), {}};
}

FileResult<bool> writeFile(const FileScope& scope, std::string_view path, std::string_view bytes) {
  auto real = scope.resolve(path);
  if (!real) return refused<bool>(path);
  // Write beside the target and rename, so a failed write never leaves half a file.
  fs::path tmp = *real;
  // Example: "/home/u/a.txt" is written as "/home/u/a.txt.zv-tmp" in the same folder, so the
  // rename stays on one filesystem.
  tmp += ".zv-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return {std::nullopt, "cannot write file: " + std::string(path)};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return {std::nullopt, "cannot write file: " + std::string(path)};
    }
  }
  std::error_code ec;
  // rename replaces an existing target in one step. On failure the temp file is removed and the
  // target is left as it was.
  fs::rename(tmp, *real, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return failed<bool>(ec);
  }
  return {true, {}};
}

FileResult<std::vector<DirEntry>> listDirectory(const FileScope& scope, std::string_view path) {
  auto real = scope.resolve(path);
  if (!real) return refused<std::vector<DirEntry>>(path);
  std::error_code ec;
  std::vector<DirEntry> entries;
  // The first iteration error stops the loop, and the whole listing fails instead of returning
  // part of it.
  for (fs::directory_iterator it(*real, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // Type queries that fail are ignored, so such an entry is listed with both isDirectory and
    // isFile false.
    entries.push_back({it->path().filename().string(), it->is_directory(typeEc), it->is_regular_file(typeEc)});
  }
  if (ec) return failed<std::vector<DirEntry>>(ec);
  return {std::move(entries), {}};
}

FileResult<FileStat> statPath(const FileScope& scope, std::string_view path) {
  auto real = scope.resolve(path);
  if (!real) return refused<FileStat>(path);
  std::error_code ec;
  auto status = fs::status(*real, ec);
  if (ec) return failed<FileStat>(ec);
  FileStat st;
  st.isDirectory = fs::is_directory(status);
  // Only regular files get a size; directories and other kinds report 0.
  if (fs::is_regular_file(status)) st.size = fs::file_size(*real, ec);
  if (ec) return failed<FileStat>(ec);
  return {st, {}};
}

FileResult<bool> pathExists(const FileScope& scope, std::string_view path) {
  auto real = scope.resolve(path);
  if (!real) return refused<bool>(path);
  std::error_code ec;
  // An error from exists is not reported; the answer is then false with ok() true.
  return {fs::exists(*real, ec), {}};
}

FileResult<bool> createDirectory(const FileScope& scope, std::string_view path) {
  auto real = scope.resolve(path);
  if (!real) return refused<bool>(path);
  std::error_code ec;
  // An already existing directory is no error, so creating it again succeeds.
  fs::create_directories(*real, ec);
  if (ec) return failed<bool>(ec);
  return {true, {}};
}

FileResult<bool> removeFile(const FileScope& scope, std::string_view path) {
  auto real = scope.resolve(path);
  if (!real) return refused<bool>(path);
  std::error_code ec;
  // Directories are refused, so this never removes a folder, even an empty one.
  if (fs::is_directory(*real, ec)) return {std::nullopt, "not a file: " + std::string(path)};
  bool removed = fs::remove(*real, ec);
  if (ec) return failed<bool>(ec);
  // removed is false when nothing was there; the result still counts as ok.
  return {removed, {}};
}

std::string joinPath(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) {
    // Empty parts are skipped. {"/a", "", "b/../c"} gives "/a/c". Under std::filesystem an
    // absolute part replaces what came before, so {"a", "/b"} gives "/b".
    if (part.empty()) continue;
    out /= part;
  }
  return out.lexically_normal().string();
}

std::string dirName(std::string_view path) {
  fs::path p{std::string(path)};
  // A trailing separator is dropped first: "/a/b/" becomes "/a/b" and then gives "/a". "/" gives
  // "/".
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.parent_path().string();
}

std::string extensionOf(std::string_view path) {
  std::string ext = fs::path(std::string(path)).extension().string();
  // Only the last extension counts: "a.tar.gz" gives "gz", and "x" gives "".
  return ext.empty() ? ext : ext.substr(1);
}

}  // namespace zv::host
