#pragma once
// File access for the core on the user's behalf, always through a FileScope. Not a
// bridge API: the page never gets a generic file interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_scope.hpp"

namespace zv::host {

// Outcome of a file operation: `error` is empty on success.
template <class T>
struct FileResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isFile = false;
};

struct FileStat {
  std::uint64_t size = 0;
  bool isDirectory = false;
};

FileResult<std::string> readFile(const FileScope& scope, std::string_view path);  // bytes (also UTF-8 text)
FileResult<bool> writeFile(const FileScope& scope, std::string_view path, std::string_view bytes);
FileResult<std::vector<DirEntry>> listDirectory(const FileScope& scope, std::string_view path);
FileResult<FileStat> statPath(const FileScope& scope, std::string_view path);
FileResult<bool> pathExists(const FileScope& scope, std::string_view path);
FileResult<bool> createDirectory(const FileScope& scope, std::string_view path);  // with parents
FileResult<bool> removeFile(const FileScope& scope, std::string_view path);

// Path helpers (no file access).
std::string joinPath(const std::vector<std::string>& parts);
std::string dirName(std::string_view path);
std::string extensionOf(std::string_view path);  // without the dot; "" when none

// The message of every refusal.
inline constexpr std::string_view kOutsideScope = "path not allowed: outside the permitted folders";

}  // namespace zv::host
