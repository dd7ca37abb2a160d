/*
 * Holds one process-wide chooser and its availability test in a function-local slot.
 * chooseOpenFile asks the test first and otherwise answers nullopt at once.
 */
#include "app/file_chooser.hpp"

namespace zv::app {

namespace {
struct Slot {
  OpenFileChooser choose;
  std::function<bool(ClientId)> available;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

void setOpenFileChooser(OpenFileChooser chooser, std::function<bool(ClientId)> available) {
  slot() = Slot{std::move(chooser), std::move(available)};
}

bool openFileChooserAvailable(ClientId client) {
  const Slot& s = slot();
  // Both functions must be set; the empty ones passed to setOpenFileChooser mean no chooser.
  return s.choose && s.available && s.available(client);
}

void chooseOpenFile(ClientId client, OpenFileRequest request, std::function<void(std::optional<std::string>)> done) {
  if (!openFileChooserAvailable(client)) {
    done(std::nullopt);
    return;
  }
  slot().choose(client, std::move(request), std::move(done));
}

}  // namespace zv::app
