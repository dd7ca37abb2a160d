#pragma once
// Ending the program to start another copy of it (a freshly installed version) in its
// place. The front door that runs says how it ends; main starts the new program once the
// old one has shut down cleanly (windows closed, database and threads finished).
#include <functional>
#include <optional>
#include <string>

namespace zv::host {

// App thread. Installed by the running front door; an empty function removes it.
void setQuitHandler(std::function<void()> quit);

// App thread. Ends the front door and marks `program` to be started in its place; false
// when no front door can be ended (nothing changes then).
bool requestRestart(std::string program);

// The program to start after the front door has returned, if a restart was asked for.
std::optional<std::string> pendingRestart();

}  // namespace zv::host
