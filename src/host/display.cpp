/*
 * An empty WAYLAND_DISPLAY or DISPLAY counts as unset; either one set to a non-empty value is
 * enough.
 */
#include <cstdlib>

#include "host/front_doors.hpp"

namespace zv::host {

bool displayAvailable() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace zv::host
