#pragma once
// Handing a file to the system's default application. Only the desktop window can do
// that; it installs the opener when it starts (serve mode leaves the slot empty), and
// core services that produce files to open (remote images) go through it. App thread only.
#include <functional>
#include <string>

#include "util/rpc.hpp"

namespace zv::app {

// Opens `path` for the window behind `client`; `done` gets "" on success, else the reason.
using SystemOpener = std::function<void(ClientId client, std::string path, std::function<void(std::string error)> done)>;
// Whether `client` is a window that can open files at all (false: a browser tab).
using OpenerAvailable = std::function<bool(ClientId client)>;

// Installs (or, with empty functions, removes) the opener.
void setSystemOpener(SystemOpener open, OpenerAvailable available);
bool systemOpenerAvailable(ClientId client);
// Without an opener for the client, `done` gets an error at once.
void openWithSystem(ClientId client, std::string path, std::function<void(std::string error)> done);

}  // namespace zv::app
