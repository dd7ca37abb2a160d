/*
 * Runs automatic updates for a desktop install: it checks an endpoint for a newer version,
 * downloads and verifies the bundle, and installs it on request. UpdateService hands everything to
 * a shared Impl whose constructor decides once whether updating is possible; start reconciles the
 * state kept in the key-value store, spawns a check and arms a repeating timer. Checks, downloads
 * and installs run as coroutines on the loop, blocking file work runs on one worker thread, and
 * each phase change is pushed to the windows.
 */
#include "host/update_service.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/build_settings.hpp"
#include "app/kv_store.hpp"
#include "app/version.hpp"
#include "host/minisign.hpp"
#include "host/restart.hpp"
#include "host/update_install.hpp"
#include "host/update_manifest.hpp"
#include "providers/http_client.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"

namespace zv::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The update texts carry their own "[Update] " where they have one.
const log::Logger logger;

constexpr const char* kAvailable = "update/available";
constexpr const char* kDownloaded = "update/downloaded";
constexpr const char* kInfo = "update/info";
constexpr const char* kDownloadPath = "update/downloadPath";

// The manifest may be at most 1 MiB and the bundle at most 1 GiB; the onData callbacks stop a
// transfer that would pass them.
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::uint64_t kMaxBundle = 1ULL << 30;
// Network chunks are gathered into progress events at this pace, so a download of tens
// of megabytes makes a few lines a second instead of thousands.
constexpr auto kProgressEvery = 250ms;

struct Transfer {
  HttpResult result;
  HttpResponseHead head;
};

}  // namespace

// Pending callbacks and coroutines hold the object alive through shared pointers from
// shared_from_this; the timer holds a weak one, so it cannot keep a closed service alive.
struct UpdateService::Impl : std::enable_shared_from_this<Impl> {
  Impl(Loop& l, Rpc& r, app::KvStore& k, HttpClient& h, UpdateConfig c)
      : loop(l), rpc(r), kv(k), http(h), config(std::move(c)) {
    // The first matching reason wins: a package-managed build reports packageManager even when it
    // is also not a desktop or not installed. Only when all three pass are the endpoint and public
    // key checked, and either failing gives notConfigured with its message.
    if (config.packageManaged) {
      reason = "packageManager";
    } else if (!config.desktop) {
      reason = "notDesktop";
    } else if (!config.programDir) {
      reason = "notInstalled";
    } else {
      try {
        if (config.endpoint.empty()) throw std::runtime_error("no update endpoint is set");
        key = parseMinisignPublicKey(config.publicKey);
      } catch (const std::exception& e) {
        reason = "notConfigured";
        configError = e.what();
      }
    }
  }

  Loop& loop;
  Rpc& rpc;
  app::KvStore& kv;
  HttpClient& http;
  UpdateConfig config;
  std::string reason;  // why updating is not possible; empty when it is
  std::string configError;
  // Set whenever reason is empty, so the flows, which run only after canUpdate, may dereference
  // it.
  std::optional<MinisignPublicKey> key;

  bool started = false;
  bool closed = false;
  // busy covers a check with its download; installing stays true after a successful install, so
  // later timer checks and installs return early.
  bool busy = false;  // a check or download runs
  bool installing = false;
  bool downloading = false;  // a bundle is arriving (in a check, or for an install)
  std::string installedVersion;  // set once an update is installed
  std::string phase = "idle";
  struct Found {
    UpdateManifest manifest;
    fs::path bundle;  // set once downloaded
  };
  // Its bundle path is empty until the download finishes; after a restart it is unset and install
  // must check again.
  std::optional<Found> handle;  // the update found by the last check
  std::optional<Loop::TimerId> timer;
  std::set<HttpClient::RequestId> requests;
  // At most one worker thread: offThread joins the previous one before starting the next.
  std::thread worker;

  struct Progress {
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    double percent = 0;
    Clock::time_point lastTime;
    std::uint64_t lastCount = 0;
  } progress;

  // ---- can update, and the stored fields ----

  bool canUpdate() const {
    // Logs why on every call that finds updating off, install requests included.
    if (reason == "packageManager") {
      logger.info("[Update] Auto-update disabled via environment configuration");
    } else if (reason == "notDesktop") {
      logger.info("Non-desktop environment detected, skipping auto-update");
    } else if (reason == "notInstalled") {
      logger.info("[Update] Not running from an installed copy, skipping auto-update");
    } else if (reason == "notConfigured") {
      logger.warn("[Update] Update service not configured, skipping auto-update:", configError);
    }
    return reason.empty();
  }

  bool flag(const char* name) const { return kv.get(name) == "true"; }
  void setFlag(const char* name, bool value) { kv.set(name, value ? "true" : "false"); }
  std::string storedVersion() const {
    auto text = kv.get(kInfo);
    auto json = text ? parseJson(*text) : std::nullopt;
    // A missing, malformed or non-string version reads as empty, which start treats as no stored
    // update.
    if (!json || !json->is_object() || !json->contains("version") || !(*json)["version"].is_string()) return {};
    return (*json)["version"].get<std::string>();
  }
  void setInfo(const UpdateManifest& m) {
    kv.set(kInfo, dumpJson(Json{{"version", m.version}, {"notes", m.notes}, {"date", m.date}}));
  }
  void clearState() {
    setFlag(kDownloaded, false);
    setFlag(kAvailable, false);
    // The info fields are written empty rather than removed, so storedVersion then yields an empty
    // version.
    kv.set(kInfo, dumpJson(Json{{"version", ""}, {"notes", ""}, {"date", ""}}));
    kv.set(kDownloadPath, "");
  }
  // For version 3.1.0 this is <downloadDir>/zentrova-3.1.0.tar.gz; install relies on this name to
  // find a bundle downloaded before a restart.
  fs::path bundlePath(const std::string& version) const { return config.downloadDir / ("zentrova-" + version + ".tar.gz"); }

  // ---- status pushed to the windows ----

  Json status() const {
    Json out{{"success", true}, {"enabled", reason.empty()}, {"reason", reason}, {"phase", phase}};
    if (downloading) {
      out["progress"] = Json{{"downloaded", progress.downloaded}, {"total", progress.total}, {"percent", progress.percent}};
    }
    if (!installedVersion.empty()) out["installedVersion"] = installedVersion;
    return out;
  }
  void setPhase(std::string next) {
    phase = std::move(next);
    rpc.notify("update.changed", status());
  }

  // ---- progress reporter ----

  void downloadStarted(std::uint64_t total) {
    // Called from onHead only for an HTTP 200; total is 0 without a Content-Length, and the report
    // clock starts now, so no line comes before 250 ms.
    progress = Progress{total, 0, 0, Clock::now(), 0};
    downloading = true;
    // An install that has to fetch its bundle first stays "installing" for the windows.
    setPhase(installing ? "installing" : "downloading");
  }
  void advanced(std::size_t length, bool last = false) {
    progress.downloaded += length;
    auto now = Clock::now();
    // Reports are throttled to one per kProgressEvery; the final call always reports unless
    // nothing arrived since the previous line.
    if (!last && now - progress.lastTime < kProgressEvery) return;
    if (last && progress.downloaded == progress.lastCount) return;
    double seconds = std::chrono::duration<double>(now - progress.lastTime).count();
    double speed = seconds > 0 ? static_cast<double>(progress.downloaded - progress.lastCount) / seconds : 0;
    // Example: 2,500,000 of 10,000,000 bytes gives 25.0%, and 1,000,000 bytes since a report 0.5 s
    // earlier gives 2000000 B/s; with an unknown total the percent stays 0.
    progress.percent = progress.total ? static_cast<double>(progress.downloaded) / static_cast<double>(progress.total) * 100 : 0;
    char line[128];
    std::snprintf(line, sizeof line, "[Update] Download progress: %.1f%% (%lld B/s)", progress.percent,
                  static_cast<long long>(std::llround(speed)));
    logger.info(line);
    progress.lastTime = now;
    progress.lastCount = progress.downloaded;
    rpc.notify("update.changed", status());
  }
  void downloadFinished() {
    advanced(0, true);
    downloading = false;
    logger.info("[Update] Download finished");
  }

  // ---- awaitable steps ----

  // The awaitable steps below are plain functions returning the operation, not
  // coroutines: GCC 12 mishandles moved captures inside coroutine frames. Callers pass
  // named values, never temporaries, into the co_await.

  // One HTTP request; `onData` returns false to end it (the result then carries `tooLarge`).
  asio::awaitable<Transfer> request(HttpRequest& req, const std::function<void(const HttpResponseHead&)>& onHead,
                                    const std::function<bool(std::string_view)>& onData, const std::string& tooLarge) {
    // The handlers share a Call whose end runs once, removes the id from requests and resumes the
    // waiting coroutine with the Transfer. The callbacks are copied in, but they refer to the
    // caller's locals, which stay alive while the caller waits.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Transfer)>(
        [self = shared_from_this(), req, onHead, onData, tooLarge](auto handler) {
          struct Call {
            decltype(handler) done;
            Transfer transfer;
            HttpClient::RequestId id = 0;
            bool ended = false;
          };
          auto call = std::make_shared<Call>(Call{std::move(handler), {}, 0, false});
          auto end = [self, call] {
            if (call->ended) return;
            call->ended = true;
            self->requests.erase(call->id);
            std::move(call->done)(std::move(call->transfer));
          };
          HttpHandlers handlers;
          handlers.onHead = [call, onHead](const HttpResponseHead& head) {
            call->transfer.head = head;
            if (onHead) onHead(head);
          };
          handlers.onData = [self, call, end, onData, tooLarge](std::string_view chunk) {
            // Chunks after the end are dropped; a false return marks the result a network error
            // carrying tooLarge, whatever made onData refuse.
            if (call->ended || onData(chunk)) return;
            call->transfer.result.outcome = HttpResult::Outcome::NetworkError;
            call->transfer.result.error = tooLarge;
            // Not from inside the client's own callback: end it on the next turn.
            self->loop.post([self, call, end] {
              self->http.cancel(call->id);
              end();
            });
          };
          // A completion that follows a refused chunk is ignored, so the tooLarge error stands.
          handlers.onComplete = [call, end](const HttpResult& result) {
            if (call->ended) return;
            call->transfer.result = result;
            end();
          };
          call->id = self->http.start(req, std::move(handlers));
          self->requests.insert(call->id);
        },
        asio::use_awaitable);
  }

  // Runs blocking file work on a worker thread; completes with its error, empty when it succeeded.
  asio::awaitable<std::string> offThread(const std::function<void()>& work) {
    // A worker exception becomes its message, with an empty what() replaced by "unknown error", so
    // an empty result always means success; the result is posted back so the coroutine resumes on
    // the loop.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
        [self = shared_from_this(), work](auto handler) {
          auto done = std::make_shared<decltype(handler)>(std::move(handler));
          // The previous worker has already posted its result, so this join waits at most for that
          // thread to exit.
          if (self->worker.joinable()) self->worker.join();
          Loop* loopPtr = &self->loop;
          self->worker = std::thread([loopPtr, work, done]() mutable {
            std::string message;
            try {
              work();
            } catch (const std::exception& e) {
              message = *e.what() ? e.what() : "unknown error";
            }
            loopPtr->post([done, message] { std::move(*done)(message); });
            done.reset();
          });
        },
        asio::use_awaitable);
  }

  // The manifest, when it names a version newer than the running one.
  asio::awaitable<std::optional<UpdateManifest>> check() {
    HttpRequest req;
    req.url = config.endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.followRedirects = true;
    // The manifest fetch follows redirects within a 30 s timeout, gathering the body up to
    // kMaxManifest.
    req.timeout = 30s;
    std::string body;
    std::function<void(const HttpResponseHead&)> onHead;
    std::function<bool(std::string_view)> onData = [&body](std::string_view chunk) {
      if (body.size() + chunk.size() > kMaxManifest) return false;
      body.append(chunk);
      return true;
    };
    std::string tooLarge = "the update manifest is too large";
    Transfer t = co_await request(req, onHead, onData, tooLarge);
    if (!t.result.ok()) throw std::runtime_error("cannot reach the update endpoint: " + t.result.error);
    if (t.head.status != 200) throw std::runtime_error("the update endpoint answered HTTP " + std::to_string(t.head.status));
    UpdateManifest manifest = parseUpdateManifest(body, config.platform);
    if (!isNewerVersion(manifest.version, config.runningVersion)) co_return std::nullopt;
    co_return manifest;
  }

  // Downloads and verifies the bundle; returns where it waits.
  asio::awaitable<fs::path> download(const UpdateManifest& m) {
    fs::create_directories(config.downloadDir);
    fs::path target = bundlePath(m.version);
    fs::path part = target;
    // Data goes to a truncated ".part" file and is renamed to the final name only after
    // verification, so a file under bundlePath has passed verifyBundle once.
    part += ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + part.string());

    HttpRequest req;
    req.url = m.url;
    req.followRedirects = true;
    req.stallTimeout = 60s;
    bool writeFailed = false;
    std::function<void(const HttpResponseHead&)> onHead = [this](const HttpResponseHead& head) {
      if (head.status != 200) return;
      std::string length = findHeader(head.headers, "content-length");
      downloadStarted(length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10));
    };
    std::function<bool(std::string_view)> onData = [this, &out, &writeFailed](std::string_view chunk) {
      if (progress.downloaded + chunk.size() > kMaxBundle) return false;
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) {
        writeFailed = true;
        return false;
      }
      advanced(chunk.size());
      return true;
    };
    std::string tooLarge = "the update bundle is too large";
    Transfer t = co_await request(req, onHead, onData, tooLarge);
    out.close();
    try {
      // A failed write is checked first, so its message replaces the tooLarge text that the
      // refused chunk put in the result.
      if (writeFailed || out.fail()) throw std::runtime_error("cannot write " + part.string());
      if (!t.result.ok()) throw std::runtime_error("the download failed: " + t.result.error);
      if (t.head.status != 200) throw std::runtime_error("the bundle's address answered HTTP " + std::to_string(t.head.status));
      downloadFinished();
      // Hashing up to 1 GiB blocks, so the signature check runs on the worker with copies of the
      // manifest, the key and the running version.
      std::function<void()> verify = [part, m, key = *key, running = config.runningVersion] {
        verifyBundle(part, m.signature, key, m.version, running);
      };
      std::string error = co_await offThread(verify);
      if (!error.empty()) throw std::runtime_error(error);
      fs::rename(part, target);
    } catch (...) {
      downloading = false;
      std::error_code ignored;
      fs::remove(part, ignored);
      throw;
    }
    co_return target;
  }

  // ---- the flows ----

  asio::awaitable<void> checkAndDownload() {
    if (!canUpdate()) co_return;
    // While the downloaded flag is set, every tick skips the check.
    if (flag(kDownloaded)) {
      logger.info("Update already downloaded, skipping check");
      co_return;
    }
    // Two downloads into one file would spoil both: a tick during a check waits for the next.
    if (busy || installing) co_return;
    busy = true;
    setPhase("checking");
    try {
      logger.info("[Update] Checking for updates...");
      auto found = co_await check();
      if (!found) {
        setFlag(kAvailable, false);
      } else {
        // The handle and stored info are set before the download, so a failed download clears them
        // again in the catch.
        handle = Found{*found, {}};
        setFlag(kAvailable, true);
        setInfo(*found);
        handle->bundle = co_await download(*found);
        setFlag(kDownloaded, true);
      }
    } catch (const std::exception& e) {
      logger.error("Failed to check or download update:", e);
      handle.reset();
      setFlag(kAvailable, false);
      setFlag(kDownloaded, false);
    }
    busy = false;
    if (!closed) setPhase("idle");
  }

  asio::awaitable<Json> install() {
    // Once installed, a repeated request answers with the installed version instead of installing
    // again.
    if (!canUpdate()) co_return Failure("Update installation not supported in this environment");
    if (!installedVersion.empty()) co_return success({{"version", installedVersion}});
    if (busy || installing) co_return Failure("An update check or installation is running");
    installing = true;
    setPhase("installing");
    fs::path bundle;
    try {
      if (!handle || handle->bundle.empty()) {
        // After a restart only the stored fields remain: ask again which update is current.
        auto found = co_await check();
        if (!found) throw std::runtime_error("No update available");
        handle = Found{*found, bundlePath(found->version)};
        setFlag(kAvailable, true);
        setInfo(*found);
        // A bundle from before a restart is reused only when the flag says it finished and the
        // file is still there.
        if (!flag(kDownloaded) || !fs::exists(handle->bundle)) {
          handle->bundle = co_await download(*found);
          setFlag(kDownloaded, true);
        }
      }
      // The worker gets its own copy of the found update; installBundle verifies the signature
      // again before swapping.
      Found current = *handle;
      bundle = current.bundle;
      std::function<void()> work = [current, key = *key, running = config.runningVersion, dir = *config.programDir] {
        installBundle(current.bundle, current.manifest.signature, key, current.manifest.version, running, dir);
      };
      std::string error = co_await offThread(work);
      if (!error.empty()) throw std::runtime_error(error);
      std::error_code ignored;
      fs::remove(bundle, ignored);
      handle.reset();
      // installing is left true, so checks and installs stay off for this run; the stored flags
      // stay set and start clears them next run, once the stored version is no longer newer than
      // the running one.
      installedVersion = current.manifest.version;
      logger.info("[Update] Installed version " + installedVersion + "; it runs from the next start");
      setPhase("installed");
      co_return success({{"version", installedVersion}});
    } catch (const std::exception& e) {
      logger.error("Failed to install update:", e);
      // Clearing handle and deleting the bundle make the next install check and download afresh;
      // the downloaded flag stays set, so timer checks keep being skipped.
      installing = false;
      handle.reset();
      // A bundle that would not install is fetched afresh next time.
      std::error_code ignored;
      if (!bundle.empty()) fs::remove(bundle, ignored);
      setPhase("idle");
      co_return Failure(e.what());
    }
  }

  void spawnCheck() {
    asio::co_spawn(loop.context(), [self = shared_from_this()]() -> asio::awaitable<void> {
      co_await self->checkAndDownload();
    }, asio::detached);
  }

  void armTimer() {
    // Each tick spawns a check and arms the next one, until the service is closed or gone.
    timer = loop.after(config.interval, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->spawnCheck();
      self->armTimer();
    });
  }

  void start() {
    // Runs once; with updating off, any stored update state is cleared.
    if (started) return;
    started = true;
    if (!canUpdate()) {
      clearState();
      return;
    }
    // The update this state describes is the one now running (or an older one): forget it.
    std::string stored = storedVersion();
    // Example: a stored 3.1.0 while 3.1.0 runs is not newer, so the state and every downloaded
    // file are dropped.
    if (!stored.empty() && !isNewerVersion(stored, config.runningVersion)) {
      logger.info("[Update] Version " + stored + " is installed; clearing the update state");
      clearState();
      std::error_code ignored;
      fs::remove_all(config.downloadDir, ignored);
    }
    std::string waiting = storedVersion();
    // A ready bundle skips the first check; the timer is armed either way.
    if (flag(kDownloaded) && !waiting.empty()) {
      logger.info("Found downloaded update " + waiting + ", ready to install");
    } else {
      spawnCheck();
    }
    armTimer();
  }

  void close() {
    // Marks the service closed so later timer ticks and check endings do nothing, then cancels the
    // timer and open requests and waits for the worker thread.
    closed = true;
    if (timer) loop.cancel(*timer);
    for (auto id : requests) http.cancel(id);
    requests.clear();
    if (worker.joinable()) worker.join();
  }
};

UpdateConfig builtInUpdateConfig(const std::string& dataDir, bool desktop) {
  const app::BuildSettings& build = app::buildSettings();
  UpdateConfig config;
  config.endpoint = build.updateEndpoint;
  config.publicKey = build.updatePublicKey;
  config.packageManaged = build.packageManaged;
  config.runningVersion = app::kVersion;
  config.platform = updatePlatform();
  std::error_code ec;
  // When the executable's path cannot be read or is not an installed layout, programDir stays
  // empty and reason becomes notInstalled.
  auto program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) config.programDir = installedProgramDir(program);
  config.downloadDir = fs::path(dataDir) / "updates";
  config.desktop = desktop;
  config.restart = [](std::string path) { return requestRestart(std::move(path)); };
  return config;
}

UpdateService::UpdateService(Loop& loop, Rpc& rpc, app::KvStore& kv, HttpClient& http, UpdateConfig config)
    : impl_(std::make_shared<Impl>(loop, rpc, kv, http, std::move(config))) {
  rpc.add("update.status", [impl = impl_.get()](const Json&, const CallContext&) { return impl->status(); });
  rpc.addAsync("update.install", [impl = impl_.get()](const Json&, Reply reply, const CallContext&) {
    asio::co_spawn(
        impl->loop.context(),
        [self = impl->shared_from_this()]() -> asio::awaitable<Json> { co_return co_await self->install(); },
        [reply](std::exception_ptr error, Json result) {
          // A std::exception escaping install becomes a Failure reply, so the caller is still
          // answered.
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              result = Failure(e.what());
            }
          }
          reply.ok(result);
        });
  });
  rpc.add("update.restart", [impl = impl_.get()](const Json&, const CallContext&) -> Json {
    if (impl->installedVersion.empty()) return Failure("No installed update to restart into");
    // installedVersion is set only after a successful install, which needs programDir, so the
    // dereference has a value here.
    std::string program = (*impl->config.programDir / "zentrova").string();
    if (!impl->config.restart || !impl->config.restart(program)) {
      return Failure("The program cannot restart itself here; start it again to run the new version");
    }
    return success();
  });
}

UpdateService::~UpdateService() { impl_->close(); }

void UpdateService::start() { impl_->start(); }

void UpdateService::checkAndDownload() { impl_->spawnCheck(); }

Json UpdateService::status() const { return impl_->status(); }

}  // namespace zv::host
