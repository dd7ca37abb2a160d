// The desktop window lives in a module of its own (libzentrova_desktop.so beside the
// program), loaded only when a window is opened: `zentrova serve` then never maps the
// GTK/WebKit libraries, which keeps its start-up fast and its memory small.
#include <dlfcn.h>

#include <filesystem>
#include <iostream>

#include "host/front_doors.hpp"

namespace zv::host {

namespace {
std::filesystem::path modulePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / "libzentrova_desktop.so";
}
}  // namespace

int runDesktop(Loop& loop, Rpc& rpc, const Paths& paths) {
  auto path = modulePath();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::cerr << "zentrova: cannot load the desktop window (" << dlerror() << "); use `zentrova serve`" << std::endl;
    return 1;
  }
  using Run = int (*)(Loop*, Rpc*, const Paths*);
  auto run = reinterpret_cast<Run>(dlsym(module, "zv_desktop_run"));
  if (!run) {
    std::cerr << "zentrova: the desktop window module is damaged: " << path << std::endl;
    return 1;
  }
  // The module stays loaded until the program ends: GTK cannot be unloaded safely.
  return run(&loop, &rpc, &paths);
}

}  // namespace zv::host
