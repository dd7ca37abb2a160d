#pragma once
// Where the desktop window module may be loaded from: only the program's own folder.
#include <filesystem>
#include <optional>

namespace zv::host {

inline constexpr const char* kDesktopModuleName = "libzentrova_desktop.so";

// The module beside `program` (an absolute path to the running executable), or nullopt
// when it is missing or resolves (through links) to a file outside the program's folder.
std::optional<std::filesystem::path> desktopModuleBeside(const std::filesystem::path& program);

}  // namespace zv::host
