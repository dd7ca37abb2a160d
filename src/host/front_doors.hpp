#pragma once
// The two ways to reach the program: the desktop window and the HTTP serve mode.
// Both block until the program ends and speak the same bridge.
#include <cstdint>
#include <string>

namespace zv {
class Loop;
class Rpc;
}  // namespace zv

namespace zv::host {

struct Paths {
  std::string dataDir;
  std::string tempDir;
  std::string logDir;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string token;  // empty: a random one is made at start
};

// Runs the loop on the calling thread until stopped (SIGINT/SIGTERM). Prints the
// address to open, with the token, on standard output. Returns the exit code.
int runServe(Loop& loop, Rpc& rpc, const Paths& paths, const ServeOptions& options);

// Opens the window "main" (GTK on this thread, the loop on its own thread) and runs
// until the window closes. Returns the exit code.
int runDesktop(Loop& loop, Rpc& rpc, const Paths& paths);

// True when a display server is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool displayAvailable();

}  // namespace zv::host
