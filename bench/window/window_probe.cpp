// Zentrova's window as the program opens it, but starting at a route of the interface, so a
// benchmark can measure the window with a conversation open. Same core, same window module code.
// Prints "ready" once the page shows what the route asks for (the new-chat screen, or the
// conversation's messages), so the measurement starts from a settled page; with --paint it
// prints "paint [navigation start, first paint]" (ms since the epoch) once the page's first
// content is painted instead.
//
// With --timeline it prints "timeline {...}" once the page has painted: where the time from
// navigation start to that paint went.
//
//   window_probe --data-dir DIR [--route /chat/ID] [--paint | --timeline]
#include <cstdio>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/paths.hpp"
#include "host/client_kind.hpp"
#include "host/desktop_window.hpp"
#include "host/front_doors.hpp"
#include "paint_probe.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

using namespace zv;

int main(int argc, char** argv) {
  std::string dataDir;
  std::string route = "/";
  bool paint = false;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--paint") paint = true;
    if (name == "--timeline") timeline = true;
    if (i + 1 >= argc) continue;
    if (name == "--data-dir") dataDir = argv[++i];
    else if (name == "--route") route = argv[++i];
  }
  if (dataDir.empty()) {
    std::fputs("usage: window_probe --data-dir DIR [--route /chat/ID] [--paint | --timeline]\n", stderr);
    return 2;
  }
  app::DataPaths paths = app::resolveDataPaths(dataDir);
  log::addSink(log::fileSink(paths.logDir + "/zentrova.log"));
  Loop loop;
  Rpc rpc;
  app::ApplicationOptions options{paths, app::platformUserAgent()};
  options.isDesktopClient = host::isDesktopClient;
  app::Application application(loop, rpc, options);
  loop.post([&] { application.start(); });
  host::DesktopOptions window;
  window.startUri = "zentrova://app/index.html#" + route;
  window.onFirstLoad = [paint, timeline](host::DesktopProbe& probe) {
    if (timeline) {
      probe.callJavascript(bench::kTimelineScript, [](bool ok, const std::string& result) {
        std::printf("timeline %s\n", ok ? result.c_str() : "{}");
        std::fflush(stdout);
      });
      return;
    }
    if (paint) {
      probe.callJavascript(bench::kFirstPaintScript, [](bool ok, const std::string& result) {
        std::printf("paint %s\n", ok ? result.c_str() : "[-1,-1]");
        std::fflush(stdout);
      });
      return;
    }
    probe.callJavascript(R"JS(
      const shown = () => document.querySelector('[data-screen="new-chat"], [data-testid="msg-viewport"] .msg-item')
      for (let i = 0; i < 1200 && !shown(); i++) await new Promise((r) => setTimeout(r, 50))
      return !!shown()
    )JS",
                         [](bool ok, const std::string& result) {
                           std::printf("%s %s\n", ok && result == "true" ? "ready" : "not-ready", result.c_str());
                           std::fflush(stdout);
                         });
  };
  return host::runDesktopWindow(loop, rpc, host::Paths{paths.dataDir, paths.tempDir, paths.logDir}, window);
}
