#pragma once
// The desktop window's open dialog, for core services that read a file the user picks
// (an import). The window installs it when it starts; serve mode leaves the slot empty
// and a browser tab sends the file's bytes instead. App thread only.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/rpc.hpp"

namespace zv::app {

struct OpenFileRequest {
  std::string title;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

// Shows the dialog for the window behind `client`; `done` gets the path, or nullopt when cancelled.
using OpenFileChooser =
    std::function<void(ClientId client, OpenFileRequest request, std::function<void(std::optional<std::string>)> done)>;

// Installs (or, with empty functions, removes) the chooser.
void setOpenFileChooser(OpenFileChooser chooser, std::function<bool(ClientId)> available);
bool openFileChooserAvailable(ClientId client);
// Without a chooser for the client, `done` gets nullopt at once.
void chooseOpenFile(ClientId client, OpenFileRequest request, std::function<void(std::optional<std::string>)> done);

}  // namespace zv::app
