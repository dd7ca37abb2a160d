// The real window under a display (xvfb-run -a): asking to restart into an installed update
// closes the window, and the front door returns with the new program marked to start.
// Skipped when no display is available.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "host/desktop_window.hpp"
#include "host/front_doors.hpp"
#include "host/restart.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DesktopRestart, ARestartRequestClosesTheWindowAndMarksTheNewProgram) {
  if (!zv::host::displayAvailable()) GTEST_SKIP() << "no display; run under xvfb-run -a";
  fs::path base = fs::temp_directory_path() / ("zv-restart-" + std::to_string(::getpid()));
  fs::create_directories(base / "data");
  fs::create_directories(base / "temp");
  zv::Loop loop;
  zv::Rpc rpc;
  zv::host::Paths paths{(base / "data").string(), (base / "temp").string(), (base / "data/logs").string()};

  EXPECT_FALSE(zv::host::requestRestart("/nowhere")) << "no front door runs yet";
  bool accepted = false;
  zv::host::DesktopOptions options;
  options.onFirstLoad = [&](zv::host::DesktopProbe&) {
    loop.post([&] { accepted = zv::host::requestRestart("/opt/zentrova/lib/zentrova/zentrova"); });
  };
  int code = zv::host::runDesktopWindow(loop, rpc, paths, options);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(zv::host::pendingRestart(), "/opt/zentrova/lib/zentrova/zentrova");
  EXPECT_FALSE(zv::host::requestRestart("/nowhere")) << "the window is gone";
  fs::remove_all(base);
}

}  // namespace
