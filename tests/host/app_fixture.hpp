/*
 * Builds a whole core in a temporary directory and drives it through JSON-RPC frames on the test's
 * own loop. The constructor posts the application start and then waits for app.ready. Each call
 * posts a frame, then pumps the loop until an answer with an id arrives. The destructor
 * disconnects, tears the services down and deletes the directory.
 */
#pragma once
// The whole core as a front door wires it (the application, its services, the update and
// backup services and the host methods) over a fresh data directory, with calls answered on the test thread.
// The update service is built but not started: nothing is fetched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "backup/backup_service.hpp"
#include "host/front_doors.hpp"
#include "host/host_methods.hpp"
#include "host/update_service.hpp"
#include "util/json.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace zv::testing {

class WiredCore {
 public:
  explicit WiredCore(const std::string& name)
      : base_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(next()))) {
    std::filesystem::create_directories(base_ / "data/logs");
    std::filesystem::create_directories(base_ / "temp");
    paths_ = host::Paths{(base_ / "data").string(), (base_ / "temp").string(), (base_ / "data/logs").string()};
    app::ApplicationOptions options{app::DataPaths{paths_.dataDir, paths_.tempDir, paths_.logDir}, "X11; Linux x86_64"};
    options.useKeyring = false;
    app_.emplace(loop_, rpc_, options);
    updates_.emplace(loop_, rpc_, app_->kv(), app_->http(), host::builtInUpdateConfig(paths_.dataDir, false));
    backups_.emplace(loop_, rpc_, app_->http(), app_->secrets(),
                     backup::BackupConfig{paths_.dataDir, "test", "test", [] { return false; }});
    host::registerHostMethods(rpc_, paths_, nullptr);
    // Posted rather than run directly, so start happens when call() first pumps the loop.
    loop_.post([this] { app_->start(); });
    client_ = rpc_.connect([this](std::string frame) {
      auto parsed = parseJson(frame);
      // Only one answer is held at a time, so calls must not overlap.
      if (parsed && parsed->contains("id")) answer_ = std::move(parsed);  // notifications pass by
    });
    Json ready = call("app.ready", Json::object());
    EXPECT_TRUE(ready.contains("result")) << ready.dump();
  }
  // The update and backup services were built from the application's kv, http and secrets, so they
  // are reset before it. The error_code keeps a failed directory removal from throwing out of the
  // destructor.
  ~WiredCore() {
    rpc_.disconnect(client_);
    backups_.reset();
    updates_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // The whole answer frame of one call.
  Json call(const std::string& method, const Json& params) {
    answer_.reset();
    // Every frame uses id 1. This works only because each call waits for its answer before
    // returning.
    loop_.post([this, frame = dumpJson({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}})] {
      rpc_.handleMessage(client_, frame);
    });
    EXPECT_TRUE(loop_.runUntil([this] { return answer_.has_value(); })) << method << " did not answer";
    // A call that never answers returns an empty object after the failed expectation.
    return answer_.value_or(Json::object());
  }
  // Yields a null Json when the frame carries an error instead of a result.
  Json result(const std::string& method, const Json& params) { return call(method, params).value("result", Json()); }

  Loop& loop() { return loop_; }
  Rpc& rpc() { return rpc_; }
  const host::Paths& paths() const { return paths_; }
  const std::filesystem::path& base() const { return base_; }

 private:
  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }
  std::filesystem::path base_;
  host::Paths paths_;
  Loop loop_;
  Rpc rpc_;
  std::optional<app::Application> app_;
  std::optional<host::UpdateService> updates_;
  std::optional<backup::BackupService> backups_;
  ClientId client_ = 0;
  std::optional<Json> answer_;
};

}  // namespace zv::testing
