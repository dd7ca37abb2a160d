/*
 * Backs up the data directory to a WebDAV folder and restores from it, exposed as RPC methods.
 * BackupService owns a one-thread WorkerPool and a shared Impl. Coroutines and timer callbacks
 * hold Impl through shared or weak pointers. Blocking file work goes to the worker through
 * onWorker, while server calls go through a WebDavClient built fresh from the current settings.
 * The `busy` flag lets only one of run, restore, delete or an automatic backup proceed at a time.
 * Settings changes are saved through BackupSettingsFile and broadcast as "backup.changed".
 */
#include "backup/backup_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "backup/backup_archive.hpp"
#include "backup/backup_names.hpp"
#include "backup/backup_settings.hpp"
#include "backup/backup_target.hpp"
#include "backup/restore_stage.hpp"
#include "backup/webdav_client.hpp"
#include "providers/http_client.hpp"
#include "util/await_callback.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/private_files.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"
#include "util/worker_pool.hpp"

namespace zv::backup {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
const log::Logger logger("Backup");

// The number of "before-restore-" archives kept in the local backups folder.
constexpr int kLocalBackupsKept = 3;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result record's `error` text; windows show the catalogue text of `errorKey`.
std::string errorText(const std::string& key) {
  // An unknown key falls back to the generic text.
  static const std::pair<const char*, const char*> kTexts[] = {
      {"backup.error.auth", "The server refused the user or password."},
      {"backup.error.unreachable", "The server cannot be reached."},
      {"backup.error.notWebdav", "The address does not answer as a WebDAV folder."},
      {"backup.error.diskFull", "The disk is full."},
      {"backup.error.serverFull", "The server has no room left."},
      {"backup.error.server", "The server answered with an error."},
      {"backup.error.transfer", "The transfer was cut off."},
      {"backup.error.localFile", "A local file could not be read or written."},
      {"backup.error.badAddress", "The server address is not a valid http or https address."},
      {"backup.error.needsHttps", "Use https: plain http is only allowed on this computer and the local network."},
      {"backup.error.notConfigured", "Set the server address first."},
      {"backup.error.busy", "A backup or restore is already running."},
      {"backup.error.corrupt", "The backup is damaged or incomplete; nothing was changed."},
      {"backup.error.newerVersion", "The backup was made by a newer version of Zentrova."},
      {"backup.error.notFound", "There is no such backup on the server."},
      {"backup.error.badInterval", "The interval must be between 1 hour and 30 days."},
  };
  for (const auto& [k, text] : kTexts) {
    if (key == k) return text;
  }
  return "The operation failed.";
}

// Adds `details.detail` only when the error carries one.
Failure failureOf(const DavError& error) {
  Failure out(errorText(error.key), error.key);
  if (!error.detail.empty()) out.details["detail"] = error.detail;
  return out;
}

constexpr const char* kEnding = "the program is ending";
}  // namespace

struct BackupService::Impl : std::enable_shared_from_this<Impl> {
  Impl(Loop& l, Rpc& r, HttpClient& h, const SecretStore& secrets, BackupConfig c, WorkerPool& w)
      : loop(l), rpc(r), http(h), file(c.dataDir, secrets), config(std::move(c)), workers(&w) {
    settings = file.load();
  }

  Loop& loop;
  Rpc& rpc;
  HttpClient& http;
  BackupSettingsFile file;
  BackupConfig config;
  WorkerPool* workers;  // null once the service is gone
  BackupSettings settings;
  bool busy = false;
  Loop::TimerId timer = 0;

  fs::path workDir() const { return config.dataDir / "backup-work"; }

  // Refuses an empty URL or one rejected by checkFolderAddress, giving an error key instead of a
  // client. Settings changes therefore apply from the next operation on.
  std::optional<WebDavClient> client(std::optional<DavError>& error) {
    if (settings.url.empty()) {
      error = DavError{"backup.error.notConfigured", {}};
      return std::nullopt;
    }
    auto checked = checkFolderAddress(settings.url);
    if (!checked.address) {
      error = DavError{checked.errorKey, {}};
      return std::nullopt;
    }
    return WebDavClient(http, *checked.address, settings.user, settings.password);
  }

  // A failed save is only logged. The notification is still sent with the public record.
  void saveSettings() {
    try {
      file.save(settings);
    } catch (const std::exception& e) {
      logger.error("backup settings not saved:", e);
    }
    rpc.notify("backup.changed", Json{{"settings", BackupSettingsFile::publicRecord(settings)}});
  }

  void progress(const char* operation, const char* phase, std::uint64_t done, std::uint64_t total) {
    rpc.notify("backup.progress", Json{{"operation", operation}, {"phase", phase}, {"done", done}, {"total", total}});
  }

  // Runs blocking file work on the worker thread. A plain function, not a coroutine (GCC 12
  // mishandles captures inside coroutine frames); callers pass a named job. Here every awaited
  // call is a named local first, awaited moved: GCC 12 may destroy the temporaries of an
  // awaited expression (the call's arguments, the awaitable) twice.
  asio::awaitable<std::optional<DavError>> onWorker(const std::function<void()>& job) {
    // Copies the pool pointer at call time, so once the destructor has cleared `workers`, new jobs
    // complete at once with an error. A RestoreError keeps its own key. Any other exception
    // becomes diskFull when its message shows a full disk, and localFile otherwise.
    WorkerPool* pool = workers;
    return awaitCallback<std::optional<DavError>>([pool, job](std::function<void(std::optional<DavError>)> complete) {
      if (!pool) return complete(DavError{"backup.error.localFile", "the program is ending"});
      pool->run(
          [job]() -> std::optional<DavError> {
            try {
              job();
              return std::nullopt;
            } catch (const RestoreError& e) {
              return DavError{e.key, e.what()};
            } catch (const std::exception& e) {
              std::string message = e.what();
              bool full = message.rfind("ENOSPC", 0) == 0 || message.find("No space left") != std::string::npos;
              return DavError{full ? "backup.error.diskFull" : "backup.error.localFile", message};
            }
          },
          complete);
    });
  }

  std::string manifest() const {
    return Json{{"format", 1}, {"app", "Zentrova"}, {"version", config.appVersion}, {"machine", config.machine},
                {"createdAt", nowMs()}}
        .dump(2);
  }

  // One backup, start to end: snapshot and archive locally, upload, tidy up.
  asio::awaitable<Json> backupNow() {
    std::optional<DavError> error;
    auto dav = client(error);
    if (!dav) co_return failureOf(*error);
    std::string name = backupFileName(std::time(nullptr), config.machine);
    fs::path archive = workDir() / name;
    progress("backup", "connecting", 0, 0);
    auto ensuring = dav->ensureFolder();
    if ((error = co_await std::move(ensuring))) co_return failureOf(*error);
    progress("backup", "preparing", 0, 0);
    fs::path dir = config.dataDir, work = workDir();
    std::string text = manifest();
    // Captures paths and text by value, so the worker thread never reads this coroutine's frame or
    // Impl's fields.
    std::function<void()> pack = [dir, work, archive, text] {
      files::makePrivateDir(work.string(), true);
      std::error_code ec;
      fs::remove(archive, ec);
      backupDataDir(dir, work, text, archive);
    };
    auto packing = onWorker(pack);
    error = co_await std::move(packing);
    if (error) co_return failureOf(*error);
    std::error_code ec;
    std::uint64_t size = fs::file_size(archive, ec);
    std::string archivePath = archive.string();
    DavProgress uploading = [this](std::uint64_t done, std::uint64_t total) { progress("backup", "uploading", done, total); };
    auto uploaded = dav->upload(archivePath, name, uploading);
    error = co_await std::move(uploaded);
    // The local archive is removed whether or not the upload succeeded.
    fs::remove(archive, ec);
    if (error) co_return failureOf(*error);
    // Only a successful backup sets `lastBackupAt` and clears `lastError`. tick records attempts
    // separately.
    settings.lastBackupAt = nowMs();
    settings.lastError.clear();
    saveSettings();
    logger.info("backup stored on the server:", name, size, "bytes");
    co_return Json{{"success", true}, {"name", name}, {"size", size}};
  }

  asio::awaitable<Json> list() {
    std::optional<DavError> error;
    auto dav = client(error);
    if (!dav) co_return failureOf(*error);
    std::vector<DavResource> files;
    auto listing = dav->list(files);
    if ((error = co_await std::move(listing))) co_return failureOf(*error);
    Json backups = Json::array();
    std::vector<std::pair<std::string, Json>> rows;
    // Files whose names do not parse as backups are left out.
    for (const auto& f : files) {
      auto parsed = parseBackupFileName(f.name);
      if (!parsed) continue;
      rows.emplace_back(parsed->createdAt, Json{{"name", f.name},
                                                {"createdAt", parsed->createdAt},
                                                {"machine", parsed->machine},
                                                {"size", f.size},
                                                {"thisMachine", parsed->machine == safeMachineName(config.machine)}});
    }
    // ISO stamps of fixed width sort as text in time order, so this lists the newest backup first.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [key, row] : rows) backups.push_back(std::move(row));
    co_return Json{{"success", true}, {"backups", std::move(backups)}};
  }

  // Download, check and stage; keep a local backup of the data now in use; then restart so
  // that the restored data is swapped in before anything opens it.
  asio::awaitable<Json> restore(std::string name) {
    // The name is checked against the backup pattern before it becomes part of the download path.
    if (!parseBackupFileName(name)) co_return failureOf({"backup.error.notFound", name});
    std::optional<DavError> error;
    auto dav = client(error);
    if (!dav) co_return failureOf(*error);
    fs::path dir = config.dataDir, work = workDir();
    fs::path download = work / (name + ".download");
    std::function<void()> prepare = [work, download] {
      files::makePrivateDir(work.string(), true);
      std::error_code ec;
      fs::remove(download, ec);
    };
    auto preparing = onWorker(prepare);
    error = co_await std::move(preparing);
    if (error) co_return failureOf(*error);
    std::string downloadPath = download.string();
    DavProgress downloading = [this](std::uint64_t done, std::uint64_t total) { progress("restore", "downloading", done, total); };
    auto downloaded = dav->download(name, downloadPath, downloading);
    error = co_await std::move(downloaded);
    // A 404 from the server means the named backup does not exist, so it gets the more specific
    // key.
    if (error && error->key == "backup.error.server" && error->detail.rfind("HTTP 404", 0) == 0) {
      error->key = "backup.error.notFound";
    }
    if (!error) {
      progress("restore", "checking", 0, 0);
      std::function<void()> stage = [download, dir] { stageRestore(download, dir); };
      auto staging = onWorker(stage);
      error = co_await std::move(staging);
    }
    if (!error) {
      progress("restore", "savingCurrent", 0, 0);
      fs::path local = dir / "backups" / ("before-restore-" + backupFileName(std::time(nullptr), config.machine));
      std::string text = manifest();
      std::function<void()> keepCurrent = [dir, work, local, text] {
        if (!fs::exists(dir / "zentrova.db")) return;  // nothing here yet to keep
        files::makePrivateDir(local.parent_path().string(), true);
        std::error_code ec;
        fs::remove(local, ec);
        backupDataDir(dir, work, text, local);
        pruneLocalBackups(local.parent_path());
      };
      auto keeping = onWorker(keepCurrent);
      error = co_await std::move(keeping);
      // If the current data could not be kept, the staged restore is discarded and the keeping
      // error is returned.
      if (error) {
        std::function<void()> discard = [dir] { discardRestore(dir); };
        auto discarding = onWorker(discard);
        co_await std::move(discarding);
      }
    }
    // Runs on every path after the download step, so a failed or finished restore leaves no
    // downloaded file behind. Its own error is ignored.
    std::function<void()> tidy = [download] {
      std::error_code ec;
      fs::remove(download, ec);
    };
    auto tidying = onWorker(tidy);
    co_await std::move(tidying);
    if (error) co_return failureOf(*error);
    logger.info("restore of", name, "staged; restarting to swap it in");
    rpc.notify("backup.restored", Json{{"name", name}});
    bool restarting = false;
    if (config.restart) {
      // The answer and the notification leave before the program ends.
      loop.after(std::chrono::milliseconds(300), [restart = config.restart] {
        if (!restart()) logger.warn("restart not possible; the restore is applied at the next start");
      });
      restarting = true;
    }
    co_return Json{{"success", true}, {"restarting", restarting}};
  }

  asio::awaitable<Json> removeBackup(std::string name) {
    std::optional<DavError> error;
    auto dav = client(error);
    if (!dav) co_return failureOf(*error);
    auto removing = dav->remove(name);
    if ((error = co_await std::move(removing))) co_return failureOf(*error);
    co_return Json{{"success", true}};
  }

  // Each name embeds its UTC stamp right after the fixed prefix, so sorting by name sorts by time.
  // The oldest are removed first: with five archives, the two oldest go.
  static void pruneLocalBackups(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().rfind("before-restore-", 0) == 0) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());  // names sort by their UTC time
    while (found.size() > kLocalBackupsKept) {
      fs::remove(found.front(), ec);
      found.erase(found.begin());
    }
  }

  // Runs one operation at a time and answers its result record.
  void exclusive(Reply reply, std::function<asio::awaitable<Json>(std::shared_ptr<Impl>)> operation) {
    if (busy) {
      reply.ok(failureOf({"backup.error.busy", {}}));
      return;
    }
    busy = true;
    asio::co_spawn(
        loop.context(),
        [self = shared_from_this(), operation]() -> asio::awaitable<Json> {
          auto running = operation(self);
          co_return co_await std::move(running);
        },
        [self = shared_from_this(), reply](std::exception_ptr error, Json result) {
          self->busy = false;
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              logger.error("backup operation failed:", e);
              result = failureOf({"backup.error.localFile", e.what()});
            }
          }
          reply.ok(std::move(result));
        });
  }

  // Changes are made on a copy, and `settings` is replaced only after every check passes. A wrong
  // type throws InvalidParams, while an out-of-range interval or a bad address returns a failure
  // record. The masked password text means "unchanged". Saving re-arms the timer with no delay, so
  // a newly enabled automatic backup is considered at once.
  Json setSettings(const Json& params) {
    BackupSettings next = settings;
    if (params.contains("url")) next.url = requireText(params, "url");
    if (params.contains("user")) next.user = requireText(params, "user");
    if (params.contains("password")) {
      std::string password = requireText(params, "password");
      if (password != kMaskedPassword) next.password = password;
    }
    if (params.contains("autoBackup")) {
      if (!params["autoBackup"].is_boolean()) throw InvalidParams("\"autoBackup\" must be true or false");
      next.autoBackup = params["autoBackup"].get<bool>();
    }
    if (params.contains("intervalHours")) {
      if (!params["intervalHours"].is_number_integer()) throw InvalidParams("\"intervalHours\" must be a whole number");
      auto hours = params["intervalHours"].get<std::int64_t>();
      if (hours < kMinIntervalHours || hours > kMaxIntervalHours) return failureOf({"backup.error.badInterval", {}});
      next.intervalHours = static_cast<int>(hours);
    }
    // Trims spaces and tabs at the front and any whitespace at the end before the address is
    // checked and stored.
    next.url.erase(0, next.url.find_first_not_of(" \t"));
    while (!next.url.empty() && std::isspace(static_cast<unsigned char>(next.url.back()))) next.url.pop_back();
    if (!next.url.empty()) {
      auto checked = checkFolderAddress(next.url);
      if (!checked.address) return failureOf({checked.errorKey, {}});
    }
    if (next.autoBackup && next.url.empty()) return failureOf({"backup.error.notConfigured", {}});
    if (!next.password.empty()) log::addSecret(next.password);
    settings = next;
    saveSettings();
    armTimer(std::chrono::milliseconds(0));
    return Json{{"success", true}, {"settings", BackupSettingsFile::publicRecord(settings)}};
  }

  // Automatic backups: looked at every few minutes; a failed try waits an hour (or the
  // interval, when shorter) before the next.
  void armTimer(std::chrono::milliseconds delay) {
    // Only one timer is ever pending. The weak pointer means a timer that fires after Impl is gone
    // does nothing.
    if (timer) loop.cancel(timer);
    timer = loop.after(delay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  // Re-arms before deciding, so checking continues even when this tick skips. For example, with
  // intervalHours 24, the interval is 86,400,000 ms and the retry wait is 3,600,000 ms; a last
  // success 20 hours ago means no backup yet.
  void tick() {
    timer = 0;
    if (!workers) return;
    armTimer(config.checkEvery);
    if (!settings.autoBackup || settings.url.empty() || busy) return;
    std::int64_t interval = std::int64_t(settings.intervalHours) * 3600 * 1000;
    std::int64_t retry = std::min<std::int64_t>(interval, 3600 * 1000);
    std::int64_t now = nowMs();
    if (now - settings.lastBackupAt < interval || now - settings.lastAttemptAt < retry) return;
    // The attempt is recorded before it runs, so a failure waits out the retry period.
    settings.lastAttemptAt = now;
    busy = true;
    asio::co_spawn(
        loop.context(),
        [self = shared_from_this()]() -> asio::awaitable<Json> {
          auto backingUp = self->backupNow();
          co_return co_await std::move(backingUp);
        },
        [self = shared_from_this()](std::exception_ptr error, Json result) {
          self->busy = false;
          // A backup that fails without throwing reports its key as `errorKey` in the result,
          // while success has none. Saving in both cases persists `lastAttemptAt`.
          std::string key = error ? "backup.error.localFile" : result.value("errorKey", "");
          if (!key.empty()) {
            logger.warn("automatic backup failed:", key);
            self->settings.lastError = key;
          }
          self->saveSettings();
        });
  }

  void registerMethods() {
    // Handlers hold only a weak pointer, so the registrations do not keep Impl alive. Once it is
    // gone they answer "the program is ending".
    std::weak_ptr<Impl> weak = weak_from_this();
    rpc.add("backup.getSettings", [weak](const Json&, const CallContext&) -> Json {
      auto self = weak.lock();
      if (!self) return Failure(kEnding);
      return Json{{"success", true},
                  {"settings", BackupSettingsFile::publicRecord(self->settings)},
                  {"machine", self->config.machine},
                  {"busy", self->busy}};
    });
    rpc.add("backup.setSettings", [weak](const Json& params, const CallContext&) -> Json {
      auto self = weak.lock();
      if (!self) return Failure(kEnding);
      if (!params.is_object()) throw InvalidParams("params must be an object");
      return self->setSettings(params);
    });
    rpc.addAsync("backup.list", [weak](const Json&, Reply reply, const CallContext&) {
      auto self = weak.lock();
      if (!self) return reply.ok(Failure(kEnding));
      // A list may run beside a backup: it changes nothing.
      asio::co_spawn(
          self->loop.context(),
          [self]() -> asio::awaitable<Json> {
            auto listing = self->list();
            co_return co_await std::move(listing);
          },
          [reply](std::exception_ptr error, Json result) {
            // An exception during listing is answered as a localFile failure, and `busy` is not
            // touched because listing does not take it.
            reply.ok(error ? Json(failureOf({"backup.error.localFile", "listing failed"})) : std::move(result));
          });
    });
    rpc.addAsync("backup.run", [weak](const Json&, Reply reply, const CallContext&) {
      auto self = weak.lock();
      if (!self) return reply.ok(Failure(kEnding));
      self->exclusive(reply, [](std::shared_ptr<Impl> s) { return s->backupNow(); });
    });
    rpc.addAsync("backup.restore", [weak](const Json& params, Reply reply, const CallContext&) {
      auto self = weak.lock();
      if (!self) return reply.ok(Failure(kEnding));
      std::string name = requireText(params, "name");
      self->exclusive(reply, [name](std::shared_ptr<Impl> s) { return s->restore(name); });
    });
    rpc.addAsync("backup.delete", [weak](const Json& params, Reply reply, const CallContext&) {
      auto self = weak.lock();
      if (!self) return reply.ok(Failure(kEnding));
      std::string name = requireText(params, "name");
      // The name is validated before anything is spawned, so a malformed name is answered without
      // taking `busy`.
      if (!parseBackupFileName(name)) return reply.ok(failureOf({"backup.error.notFound", name}));
      self->exclusive(reply, [name](std::shared_ptr<Impl> s) { return s->removeBackup(name); });
    });
  }
};

// The pool is created first so Impl can keep a pointer to it. registerMethods runs after
// make_shared, because weak_from_this needs an owning shared_ptr.
BackupService::BackupService(Loop& loop, Rpc& rpc, HttpClient& http, const SecretStore& secrets, BackupConfig config)
    : workers_(std::make_unique<WorkerPool>(loop, 1)),
      impl_(std::make_shared<Impl>(loop, rpc, http, secrets, std::move(config), *workers_)) {
  impl_->registerMethods();
  // Files an interrupted run left behind.
  std::error_code ec;
  fs::remove_all(impl_->workDir(), ec);
}

// Cancels the timer and clears `workers` before destroying the pool. An Impl kept alive by a
// running coroutine then fails new jobs and stops ticking instead of using a destroyed pool.
BackupService::~BackupService() {
  if (impl_->timer) impl_->loop.cancel(impl_->timer);
  impl_->timer = 0;
  impl_->workers = nullptr;
  workers_.reset();
}

// The first automatic-backup check runs 30 seconds after start, then every `checkEvery`.
void BackupService::start() { impl_->armTimer(std::chrono::seconds(30)); }

}  // namespace zv::backup
