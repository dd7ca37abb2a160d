#pragma once
// Command line: `zentrova [--data-dir DIR]`, `zentrova serve [--host H] [--port P]
// [--token T | --token-file PATH] [--data-dir DIR]`, `zentrova --version`, `zentrova --help`.
#include <cstdint>
#include <string>
#include <vector>

namespace zv::app {

struct CommandLine {
  enum class Mode { desktop, serve, version, help, error } mode = Mode::desktop;
  std::string dataDir;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string token;
  std::string tokenFile;
  std::string error;  // set when mode is error
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The serve token: --token, else the first line of --token-file, else `envToken`
// (ZENTROVA_TOKEN; a command line shows in the process list, these do not). Empty when
// none is given. `error` is set when the chosen source is unusable.
struct ServeToken {
  std::string token;
  std::string error;
};
ServeToken chooseServeToken(const CommandLine& cl, const char* envToken);
std::string usageText();

}  // namespace zv::app
