#pragma once
// The host's bridge methods (`host.*`). The desktop window supplies the native pieces;
// without them (serve mode) the methods answer what a browser page should do instead.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/file_chooser.hpp"
#include "util/json.hpp"
#include "util/rpc.hpp"

namespace zv::host {

struct Paths;

struct SaveRequest {
  std::string suggestedName;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

// Native pieces of the desktop window. Each is called on the app thread and must not
// block; answers come back through the callbacks on the app thread.
struct DesktopServices {
  // Opens an address or file URI with the system's handler; `done` gets an empty string
  // on success, else the reason.
  std::function<void(std::string uri, std::function<void(std::string error)> done)> openUri;
  // Shows the save dialog; calls `done` with the chosen path, or nullopt when cancelled.
  std::function<void(SaveRequest request, std::function<void(std::optional<std::string> path)> done)> chooseSavePath;
  // Shows the folder chooser; calls `done` with the chosen folder, or nullopt when cancelled.
  std::function<void(std::string title, std::function<void(std::optional<std::string> path)> done)> chooseFolder;
  // Shows the open dialog for one file; calls `done` with its path, or nullopt when cancelled.
  std::function<void(app::OpenFileRequest request, std::function<void(std::optional<std::string> path)> done)> chooseOpenFile;
  // { fullscreen, maximized, width, height, scaleFactor }
  std::function<Json()> windowState;
  // Asks the window for this inner size in logical pixels; `done` as for openUri.
  std::function<void(int width, int height, std::function<void(std::string error)> done)> setWindowSize;
};

// The window sizes `host.window.setSize` accepts, in logical pixels.
inline constexpr int kMinWindowSize = 200;
inline constexpr int kMaxWindowSize = 16384;

// Registers every `host.*` method. `desktop` may be null (serve mode); it must outlive `rpc`'s use.
// With a desktop it also becomes the core's system opener (app/system_opener.hpp).
void registerHostMethods(Rpc& rpc, const Paths& paths, const DesktopServices* desktop);

// The folder browser of a browser tab: the sub-folders of `path` (the home folder when
// empty), by name, hidden ones left out. Folders only: no file is named or read.
Json listFolders(const std::string& path);

// The schemes the opener hands to the system: http, https, mailto, tel.
bool openerAllows(std::string_view url);

}  // namespace zv::host
