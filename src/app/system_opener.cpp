/*
 * Keeps one process-wide opener and availability check in a function-local static slot. If either
 * function is empty, or the check declines the client, openWithSystem reports an error through
 * `done` and does not call the opener.
 */
#include "app/system_opener.hpp"

namespace zv::app {

namespace {
struct Slot {
  SystemOpener open;
  OpenerAvailable available;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

void setSystemOpener(SystemOpener open, OpenerAvailable available) {
  slot() = Slot{std::move(open), std::move(available)};
}

bool systemOpenerAvailable(ClientId client) {
  const Slot& s = slot();
  return s.open && s.available && s.available(client);
}

void openWithSystem(ClientId client, std::string path, std::function<void(std::string error)> done) {
  if (!systemOpenerAvailable(client)) {
    done("files can only be opened in the desktop window");
    return;
  }
  slot().open(client, std::move(path), std::move(done));
}

}  // namespace zv::app
