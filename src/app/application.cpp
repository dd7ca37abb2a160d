/*
 * Builds the core over one database file in the data directory: the secret store, a key-value
 * store on that database, and the settings on both, then Services with all of them. Change
 * callbacks of the key-value store, the settings and the busy set become RPC notifications to
 * every connected window, and log records are forwarded the same way through the loop. start()
 * runs the data migrations; app.ready calls that come before they finish are held and answered
 * together once they do.
 */
#include "app/application.hpp"

#include <filesystem>

#include "app/kv_store.hpp"
#include "app/services.hpp"
#include "app/settings_store.hpp"
#include "app/version.hpp"
#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"
#include "util/secret_store.hpp"

namespace zv::app {

namespace {
const log::Logger logger("App");
}  // namespace

std::string platformName() {
#if defined(__APPLE__)
  return "mac";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string platformUserAgent() {
#if defined(__APPLE__)
  return "Macintosh; Mac OS X";
#elif defined(_WIN32)
  return "Windows";
#else
  return "X11; Linux";
#endif
}

Application::Application(Loop& loop, Rpc& rpc, ApplicationOptions options)
    : loop_(loop), rpc_(rpc), options_(std::move(options)) {
  // The order matters: kv_ is made on db_, settings_ on kv_ and secrets_, and Services takes
  // references to all of them.
  db_ = storage::openDatabaseFile(options_.paths.dataDir);
  secrets_ = std::make_unique<SecretStore>(options_.paths.dataDir, options_.useKeyring);
  kv_ = std::make_unique<KvStore>(*db_);
  settings_ = std::make_unique<SettingsStore>(*kv_, *secrets_, options_.userAgent);

  kv_->onChange([this](const std::string& key, const std::optional<std::string>& value) {
    rpc_.notify("kv.changed", Json{{"key", key}, {"value", value ? Json(*value) : Json(nullptr)}});
  });
  kv_->onClear([this] { rpc_.notify("kv.cleared", Json::object()); });
  settings_->onChange([this](const Json&) { rpc_.notify("settings.changed", Json{{"settings", settings_->publicRecord()}}); });

  // Each change sends the whole set, in std::set order, not just the id that changed.
  busy_.onChange([this](const std::set<std::string>& ids) {
    rpc_.notify("chat.busyChanged", Json{{"chatIds", Json(std::vector<std::string>(ids.begin(), ids.end()))}});
  });
  // A window that connects later still learns which conversations are busy.
  rpc_.onConnect([this](ClientId id) {
    // With nothing busy no notification is sent, so a new window starts from an empty busy list.
    if (busy_.ids().empty()) return;
    rpc_.notifyClient(id, "chat.busyChanged",
                      Json{{"chatIds", Json(std::vector<std::string>(busy_.ids().begin(), busy_.ids().end()))}});
  });

  // Every log record also goes to the windows' consoles. Sinks run on any thread.
  logSink_ = log::addSink([this](const log::Record& record) {
    // Level and message are copied into the task because it runs later on the loop's thread, after
    // the sink call has returned.
    loop_.post([this, level = static_cast<int>(record.level), message = record.message] {
      // A transport that logs while sending must not feed this push back into itself.
      static bool pushing = false;
      if (pushing) return;
      pushing = true;
      rpc_.notify("log.record", Json{{"level", level}, {"message", message}});
      pushing = false;
    });
  });
  registerMethods();
  services_ = std::make_unique<Services>(loop_, rpc_, *db_, *kv_, *settings_, *secrets_, busy_, options_.paths);
}

Application::~Application() {
  // Services goes first, while the stores it holds references to still exist.
  services_.reset();
  log::removeSink(logSink_);
}

// Valid only between construction and destruction, while services_ is set.
HttpClient& Application::http() { return services_->http(); }

void Application::start() {
  // The interface waits on `app.ready` before it mounts: nothing shows before the
  // data migrations have finished.
  services_->runMigrations([this] {
    // ready_ is set before the replies go out, so an app.ready arriving from now on is answered at
    // once.
    ready_ = true;
    for (auto& reply : waitingForReady_) reply.ok(success());
    // Emptied so that no held reply is answered twice.
    waitingForReady_.clear();
  });
}

void Application::registerMethods() {
  rpc_.add("app.info", [this](const Json&, const CallContext& ctx) {
    return Json{{"version", kVersion},
                {"platform", platformName()},
                {"isDesktop", options_.isDesktopClient(ctx.client)},
                {"dataDir", options_.paths.dataDir},
                {"tempDir", options_.paths.tempDir}};
  });
  rpc_.addAsync("app.ready", [this](const Json&, Reply reply, const CallContext&) {
    if (ready_) {
      reply.ok(success());
    } else {
      // The reply is kept until migrations finish; if start() is never called it is never
      // answered.
      waitingForReady_.push_back(reply);
    }
  });

  rpc_.add("kv.getAll", [this](const Json&, const CallContext&) {
    Json entries = Json::object();
    for (const auto& [key, value] : kv_->all()) entries[key] = value;
    return Json{{"entries", entries}};
  });
  rpc_.add("kv.set", [this](const Json& params, const CallContext&) -> Json {
    std::string key = requireText(params, "key");
    auto value = params.find("value");
    // Numbers, objects or a missing value are refused as invalid params; null is passed on as an
    // empty optional.
    if (value == params.end() || !(value->is_string() || value->is_null())) {
      throw InvalidParams("'value' must be a text or null");
    }
    try {
      kv_->set(key, value->is_null() ? std::nullopt : std::optional<std::string>(value->get<std::string>()));
      return success();
    } catch (const std::exception& e) {
      logger.error("kv.set failed for", key, e);
      return Failure(e.what());
    }
  });
  rpc_.add("kv.clear", [this](const Json&, const CallContext&) {
    kv_->clear();
    return success();
  });

  rpc_.add("settings.get", [this](const Json&, const CallContext&) {
    return Json{{"settings", settings_->publicRecord()}};
  });
  rpc_.add("settings.set", [this](const Json& params, const CallContext&) {
    std::string key = requireText(params, "key");
    // A value that is present but null is accepted here and left to settings_->set.
    if (!params.contains("value")) throw InvalidParams("'value' is required");
    auto result = settings_->set(key, params["value"]);
    Json out = result.success ? success() : Json(Failure(result.error));
    // Success or failure, the reply carries the current public settings, so the page can match
    // them.
    out["settings"] = settings_->publicRecord();
    return out;
  });

  rpc_.add("log.write", [](const Json& params, const CallContext&) {
    // An absent level counts as 3; 0 or 6 is refused.
    int level = params.value("level", 3);
    if (level < 1 || level > 5) throw InvalidParams("'level' must be 1 to 5");
    std::string message = requireText(params, "message");
    log::write(static_cast<log::Level>(level), message);  // its line breaks are escaped there
    return success();
  });
}

}  // namespace zv::app
