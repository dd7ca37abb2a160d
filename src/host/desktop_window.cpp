/*
 * This runDesktop opens no window: it points the user to serve mode and returns exit code 1.
 */
#include <iostream>

#include "host/front_doors.hpp"

namespace zv::host {

int runDesktop(Loop&, Rpc&, const Paths&) {
  std::cerr << "Zentrova: the desktop window is not available in this build; use `zentrova serve`" << std::endl;
  return 1;
}

}  // namespace zv::host
