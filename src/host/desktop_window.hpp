#pragma once
// The desktop window with hooks for the smoke test. The program itself calls runDesktop.
#include <functional>
#include <string>

namespace zv {
class Loop;
class Rpc;
}  // namespace zv

namespace zv::host {

struct Paths;

// Reaches into the running window. Every member runs on the GTK thread.
class DesktopProbe {
 public:
  virtual ~DesktopProbe() = default;
  // Runs `body` as the body of an async JavaScript function in the page; `done` gets
  // the JSON text of its result, or ok = false and the error message.
  virtual void callJavascript(std::string body, std::function<void(bool ok, std::string result)> done) = 0;
  // Writes a PNG of the visible page.
  virtual void snapshot(std::string pngPath, std::function<void(bool ok)> done) = 0;
  virtual void close() = 0;
};

struct DesktopOptions {
  std::string startUri = "zentrova://app/index.html";
  // Called once, when the first document has finished loading.
  std::function<void(DesktopProbe&)> onFirstLoad;
};

int runDesktopWindow(Loop& loop, Rpc& rpc, const Paths& paths, const DesktopOptions& options);

}  // namespace zv::host
