// The desktop window lives in a module of its own (libzentrova_desktop.so beside the
// program), loaded only when a window is opened: `zentrova serve` then never maps the
// GTK/WebKit libraries, which keeps its start-up fast and its memory small.
#include "host/desktop_loader.hpp"

#include <dlfcn.h>

#include <iostream>

#include "host/front_doors.hpp"

namespace zv::host {

namespace fs = std::filesystem;

std::optional<fs::path> desktopModuleBeside(const fs::path& program) {
  if (!program.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::canonical(program, ec).parent_path();
  if (ec) return std::nullopt;
  // The module is code run with the user's rights: a link out of the program's folder (or
  // a module found through the working directory or the library path) is not ours.
  fs::path module = fs::canonical(folder / kDesktopModuleName, ec);
  if (ec || module.parent_path() != folder || !fs::is_regular_file(module, ec)) return std::nullopt;
  return module;
}

int runDesktop(Loop& loop, Rpc& rpc, const Paths& paths) {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  auto path = ec ? std::nullopt : desktopModuleBeside(program);
  if (!path) {
    std::cerr << "zentrova: the desktop window module (" << kDesktopModuleName
              << ") is not in the program's folder; use `zentrova serve`" << std::endl;
    return 1;
  }
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::cerr << "zentrova: cannot load the desktop window (" << dlerror() << "); use `zentrova serve`" << std::endl;
    return 1;
  }
  using Run = int (*)(Loop*, Rpc*, const Paths*);
  auto run = reinterpret_cast<Run>(dlsym(module, "zv_desktop_run"));
  if (!run) {
    std::cerr << "zentrova: the desktop window module is damaged: " << *path << std::endl;
    return 1;
  }
  // The module stays loaded until the program ends: GTK cannot be unloaded safely.
  return run(&loop, &rpc, &paths);
}

}  // namespace zv::host
