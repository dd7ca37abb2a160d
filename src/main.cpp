// Entry point: parses the command line, builds the core and opens a front door.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

#include "app/application.hpp"
#include "app/cli.hpp"
#include "app/version.hpp"
#include "backup/backup_names.hpp"
#include "backup/backup_service.hpp"
#include "backup/restore_stage.hpp"
#include "host/client_kind.hpp"
#include "host/front_doors.hpp"
#include "host/restart.hpp"
#include "host/serve_auth.hpp"
#include "host/single_instance.hpp"
#include "host/update_service.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"

using namespace zv;

int main(int argc, char** argv) {
  app::CommandLine cl = app::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.mode) {
    case app::CommandLine::Mode::version:
      std::printf("%s %s\n", app::kProductName, app::kVersion);
      return 0;
    case app::CommandLine::Mode::help:
      std::fputs(app::usageText().c_str(), stdout);
      return 0;
    case app::CommandLine::Mode::error:
      std::fprintf(stderr, "zentrova: %s\n\n%s", cl.error.c_str(), app::usageText().c_str());
      return 2;
    default:
      break;
  }
  app::ServeToken token = app::chooseServeToken(cl, std::getenv("ZENTROVA_TOKEN"));
  // Programs this one starts (MCP servers, the system opener) must not inherit it.
  ::unsetenv("ZENTROVA_TOKEN");
  if (!token.error.empty()) {
    std::fprintf(stderr, "zentrova: %s\n", token.error.c_str());
    return 2;
  }

  int code = 1;
  try {
    app::DataPaths paths = app::resolveDataPaths(cl.dataDir);
    bool desktop = cl.mode != app::CommandLine::Mode::serve && host::displayAvailable();
    // Held until the program ends: a second program on the same data directory would
    // lose or overwrite this one's writes.
    host::InstanceLock lock(paths.dataDir, desktop ? "window" : "serve");
    if (lock.outcome() == host::InstanceLock::Outcome::heldByAnother) {
      if (desktop && lock.holderRole() != "serve" &&
          host::askRunningWindowToShow(paths.dataDir, std::chrono::seconds(10))) {
        std::printf("Zentrova is already running; its window was brought to the front.\n");
        return 0;
      }
      std::fprintf(stderr, "zentrova: %s\n", host::dataDirInUseMessage(paths.dataDir, lock.holderPid()).c_str());
      return 1;
    }
    if (lock.outcome() == host::InstanceLock::Outcome::failed) {
      std::fprintf(stderr, "zentrova: %s\n", lock.error().c_str());
      return 1;
    }
    log::addSink(log::stdoutSink());
    log::addSink(log::fileSink(paths.logDir + "/zentrova.log"));
    // A restore staged by the last run is swapped in before anything opens the data.
    try {
      if (backup::applyPendingRestore(paths.dataDir)) log::write(log::Level::info, "[Backup] restored data swapped in");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zentrova: the restored data could not be swapped in (%s); the next start tries again\n", e.what());
      return 1;
    }

    Loop loop;
    Rpc rpc;
    app::ApplicationOptions options{paths, app::platformUserAgent()};
    options.isDesktopClient = host::isDesktopClient;
    app::Application application(loop, rpc, options);
    loop.post([&] { application.start(); });

    bool serveMode = !desktop;
    host::UpdateService updates(loop, rpc, application.kv(), application.http(), host::builtInUpdateConfig(paths.dataDir, !serveMode));
    loop.post([&] { updates.start(); });

    backup::BackupConfig backupConfig{paths.dataDir, backup::machineName(), app::kVersion, [] {
      std::error_code ec;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      return !ec && host::requestRestart(self.string());
    }};
    backup::BackupService backups(loop, rpc, application.http(), application.secrets(), backupConfig);
    loop.post([&] { backups.start(); });

    host::Paths hostPaths{paths.dataDir, paths.tempDir, paths.logDir};
    // Made here rather than by the server so that a restart can hand the same token on:
    // open tabs then reconnect to the restarted program by themselves.
    if (serveMode && token.token.empty()) token.token = host::makeToken();
    if (serveMode) {
      host::ServeOptions serve{cl.host, cl.port, token.token};
      code = host::runServe(loop, rpc, hostPaths, serve);
    } else {
      code = host::runDesktop(loop, rpc, hostPaths);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentrova: %s\n", e.what());
    return 1;
  }
  // Everything has shut down: start the freshly installed version in this process's place.
  if (auto program = host::pendingRestart()) {
    if (!token.token.empty()) ::setenv("ZENTROVA_TOKEN", token.token.c_str(), 1);
    argv[0] = program->data();
    ::execv(program->c_str(), argv);
    std::perror("zentrova: cannot start the new version");
    return 1;
  }
  return code;
}
