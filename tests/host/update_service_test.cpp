// The update service against a loopback update host: manifests and bundles signed by
// Debian's minisign, served by the fake HTTP server, and a fake installed program.
#include "host/update_service.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/kv_store.hpp"
#include "host/update_install.hpp"
#include "providers/http_client.hpp"
#include "storage/sqlite.hpp"
#include "support/fake_http_server.hpp"
#include "update_fixture.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace {

using namespace zv;
using namespace zv::test;
using zv::host::UpdateConfig;
using zv::host::UpdateService;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Incompressible filler, so a bundle is large enough to arrive in many pieces.
std::string filler(std::size_t size) {
  // Each byte is the low byte of a 32-bit xorshift state (shifts 13, 17 and 5) stepped once per
  // byte. The fixed seed gives the same filler on every run, and because it does not repeat, 400
  // KiB of it still fills about 25 of the 16 KiB pieces that publish() sends.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Each test gets a fresh temporary folder holding the database, a fake installed program and the
// download folder. The fake server answers /latest.json and /bundle.tar.gz from `manifest` and
// `bundleResponse` at request time, so a publish() after the service has started changes what its
// next check sees. Both are guarded by serveMutex because the handler reads them while the test
// writes them.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<sql::Database>((tmp.path / "zentrova.db").string());
    kv = std::make_unique<app::KvStore>(*db);
    http = std::make_unique<HttpClient>(loop);
    // Frames sent by the service are sorted here. A frame with a method is a notification, and
    // only update.changed params are kept in `changes`. Any other frame is a reply and goes to
    // `replies`, which call() waits on. Frames that do not parse are dropped.
    rpc.connect([this](std::string frame) {
      auto json = parseJson(frame);
      if (!json) return;
      if (json->contains("method")) {
        if ((*json)["method"] == "update.changed") changes.push_back((*json)["params"]);
      } else {
        replies.push_back(*json);
      }
    });
    // Every log message is appended under logMutex, the same lock that hasLog and logsWith take
    // while they read the list.
    sink = log::addSink([this](const log::Record& record) {
      std::lock_guard lock(logMutex);
      logs.push_back(record.message);
    });
    // These two old files stand for the installed copy, and tests read them afterwards to prove
    // that nothing was replaced.
    programDir = tmp.path / "home/.local/lib/zentrova";
    writeFile(programDir / "zentrova", "old program");
    writeFile(programDir / "libzentrova_desktop.so", "old module");
    // Any other target is answered with 404.
    server.setHandler([this](const CapturedRequest& request) {
      std::lock_guard lock(serveMutex);
      if (request.target == "/latest.json") return ScriptedResponse::text(200, manifest, "application/json");
      if (request.target == "/bundle.tar.gz") return bundleResponse;
      return ScriptedResponse::text(404, "not found");
    });
  }
  // The service is destroyed before the sink is removed, so its final log lines still reach `logs`
  // while the fixture members it refers to are alive.
  void TearDown() override {
    service.reset();
    log::removeSink(sink);
  }

  // This configuration can update. Its key matches `maker`, and the running version 3.0.0 is below
  // the 3.1.0 most tests publish. The one-hour interval keeps a second timed check out of a test's
  // run time, and restart only records the program path it was given.
  UpdateConfig config() {
    UpdateConfig c;
    c.endpoint = server.url("/latest.json");
    c.publicKey = maker.base64();
    c.runningVersion = "3.0.0";
    c.platform = "linux-x86_64";
    c.programDir = programDir;
    c.downloadDir = tmp.path / "data/updates";
    c.interval = 1h;
    c.restart = [this](std::string program) {
      restartedWith = program;
      return true;
    };
    return c;
  }

  // The new service is built before the assignment destroys any old one, which is why the looping
  // tests call service.reset() first.
  void startService(UpdateConfig c) {
    service = std::make_unique<UpdateService>(loop, rpc, *kv, *http, std::move(c));
    service->start();
  }

  // Signs `tree` as `signedVersion` and offers it in the manifest as `version`. Returns
  // the bundle's bytes; `sendInPieces` streams it slowly with its length known.
  std::string publish(const std::string& version, TarBuilder tree, const std::string& signedVersion = "",
                      const SigningKey* signer = nullptr, bool sendInPieces = false) {
    // The trusted comment is `version:` followed by signedVersion, or by the offered version when
    // signedVersion is empty; passing a different one builds the replay case. The signature text
    // is taken from the file before it is served.
    fs::path file = tmp.path / ("published-" + version + ".tar.gz");
    tree.write(file);
    std::string sig = (signer ? *signer : maker).sign(file, "version:" + (signedVersion.empty() ? version : signedVersion));
    std::string bytes = readFile(file);
    std::lock_guard lock(serveMutex);
    // The manifest lists one platform, matching config().platform, whose url points at this
    // server's bundle path and whose signature is the whole .minisig text.
    manifest = dumpJson(Json{{"version", version},
                             {"notes", "Release notes"},
                             {"date", "2026-12-01T00:00:00Z"},
                             {"platforms", {{"linux-x86_64", {{"url", server.url("/bundle.tar.gz")}, {"signature", sig}}}}}});
    bundleResponse = ScriptedResponse{};
    bundleResponse.headers = {{"Content-Type", "application/gzip"}};
    // With sendInPieces each chunk is 16 KiB with a 40 ms delay, so the 400 KiB bundle streams for
    // about a second. Without it, the loop runs once and the whole bundle goes as a single chunk
    // with no delay.
    std::size_t piece = sendInPieces ? 16 * 1024 : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      bundleResponse.chunks.push_back({bytes.substr(at, piece), sendInPieces ? 40ms : 0ms});
    }
    return bytes;
  }

  // Returns false on timeout. The match is a substring search over every line collected so far,
  // including lines logged before the wait began.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return loop.runUntil([&] { return hasLog(text); }, timeout);
  }
  bool hasLog(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (const auto& line : logs) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> logsWith(const std::string& text) {
    std::lock_guard lock(logMutex);
    std::vector<std::string> out;
    for (const auto& line : logs) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Absent keys read as "<absent>", so a test can tell a missing key from an empty or "false"
  // value.
  std::string kvText(const char* key) { return kv->get(key).value_or("<absent>"); }
  // Returns "" when update/info is missing, is not JSON, is not an object or has no version.
  std::string storedVersion() {
    auto info = parseJson(kvText("update/info"));
    return info && info->is_object() ? info->value("version", "") : "";
  }

  // Sends a request with a fresh id and waits up to 30 s for the reply count to grow. It returns
  // the result of the last reply rather than looking up the matching id, which holds because calls
  // run one at a time. With no replies at all it returns a null Json.
  Json call(const std::string& method) {
    std::size_t before = replies.size();
    rpc.handleMessage(1, R"({"jsonrpc":"2.0","id":)" + std::to_string(++callId) + R"(,"method":")" + method + R"("})");
    EXPECT_TRUE(loop.runUntil([&] { return replies.size() > before; }, 30s)) << method;
    return replies.empty() ? Json() : replies.back()["result"];
  }

  // tmp is constructed first, so the key files and database live inside its folder and that folder
  // is removed after everything else is destroyed.
  TempDir tmp;
  SigningKey maker{tmp.path / "maker"};
  FakeHttpServer server;
  Loop loop;
  Rpc rpc;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<app::KvStore> kv;
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<UpdateService> service;
  fs::path programDir;
  std::vector<Json> changes;
  std::vector<Json> replies;
  int callId = 0;
  std::optional<std::string> restartedWith;
  std::mutex logMutex;
  std::vector<std::string> logs;
  log::SinkId sink = 0;
  std::mutex serveMutex;
  std::string manifest;
  ScriptedResponse bundleResponse;
};

// A manifest equal to the running version must turn a stale update/available into "false". Only
// the manifest is requested, and no bundle file appears.
TEST_F(UpdateServiceTest, NoNewerVersionLeavesTheStateWithoutUpdate) {
  publish("3.0.0", programBundle("z", "same"));
  kv->set("update/available", "true");
  startService(config());
  ASSERT_TRUE(waitForLog("[Update] Checking for updates..."));
  ASSERT_TRUE(loop.runUntil([&] { return kvText("update/available") == "false"; }));
  EXPECT_EQ(kvText("update/downloaded"), "<absent>") << "left as it was";
  EXPECT_EQ(server.requestCount(), 1u) << "only the manifest is fetched";
  EXPECT_FALSE(fs::exists(tmp.path / "data/updates/zentrova-3.0.0.tar.gz"));
}

// The bundle is streamed slowly in pieces, so several progress notifications are sent before the
// download completes.
TEST_F(UpdateServiceTest, ANewerVersionIsDownloadedInTheBackgroundWithProgress) {
  auto tree = programBundle("zentrova-3.1.0", "new");
  tree.file("zentrova-3.1.0/lib/zentrova/payload.bin", filler(400 * 1024));
  std::string bytes = publish("3.1.0", tree, "", nullptr, /*sendInPieces=*/true);
  startService(config());
  ASSERT_TRUE(waitForLog("[Update] Download finished"));
  ASSERT_TRUE(loop.runUntil([&] { return kvText("update/downloaded") == "true"; }));

  EXPECT_EQ(kvText("update/available"), "true");
  auto info = parseJson(kvText("update/info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (Json{{"version", "3.1.0"}, {"notes", "Release notes"}, {"date", "2026-12-01T00:00:00Z"}}));
  EXPECT_EQ(readFile(tmp.path / "data/updates/zentrova-3.1.0.tar.gz"), bytes);
  EXPECT_FALSE(fs::exists(tmp.path / "data/updates/zentrova-3.1.0.tar.gz.part"));

  // Progress went to every window, rising to the whole bundle; the log lines say the same.
  std::vector<double> percents;
  // Only downloading notifications that carry progress are counted; is_sorted still allows the
  // same percent to repeat.
  for (const auto& change : changes) {
    if (change["phase"] == "downloading" && change.contains("progress")) percents.push_back(change["progress"]["percent"].get<double>());
  }
  ASSERT_GE(percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_DOUBLE_EQ(percents.back(), 100.0);
  auto lines = logsWith("[Update] Download progress: ");
  ASSERT_FALSE(lines.empty());
  // The last progress line must report exactly 100.0%, followed by a speed in bytes per second.
  EXPECT_NE(lines.back().find("[Update] Download progress: 100.0% ("), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(" B/s)"), std::string::npos);
  EXPECT_EQ(changes.back()["phase"], "idle");
  // Nothing was installed without the click.
  EXPECT_EQ(readFile(programDir / "zentrova"), "old program");
}

// update.restart must fail before anything is installed. After install it succeeds and hands
// restart the new program's path, while the old copy sits in previousProgramDir and the bundle has
// been removed.
TEST_F(UpdateServiceTest, InstallSwapsTheProgramAndOffersTheRestart) {
  publish("3.1.0", programBundle("zentrova-3.1.0", "new"));
  startService(config());
  ASSERT_TRUE(loop.runUntil([&] { return kvText("update/downloaded") == "true"; }, 20s));
  EXPECT_EQ(call("update.restart")["success"], false) << "nothing installed yet";

  Json result = call("update.install");
  EXPECT_EQ(result, (Json{{"success", true}, {"version", "3.1.0"}}));
  EXPECT_EQ(readFile(programDir / "zentrova"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(readFile(host::previousProgramDir(programDir) / "zentrova"), "old program");
  EXPECT_FALSE(fs::exists(tmp.path / "data/updates/zentrova-3.1.0.tar.gz")) << "the installed bundle is removed";
  EXPECT_EQ(changes.back()["phase"], "installed");
  EXPECT_EQ(changes.back()["installedVersion"], "3.1.0");

  EXPECT_EQ(call("update.restart"), (Json{{"success", true}}));
  EXPECT_EQ(restartedWith, (programDir / "zentrova").string());
}

// Each case publishes a bad bundle, and a new service then runs a fresh check. The first failure
// line must name the case's reason, both flags must end "false", and the download folder must hold
// nothing, not even a .part file.
TEST_F(UpdateServiceTest, BundlesThatDoNotVerifyAreNeverKept) {
  TempDir other;
  SigningKey stranger(other.path / "k");
  struct Case {
    const char* name;
    std::function<void()> publishIt;
    const char* error;
  };
  const Case cases[] = {
      {"a signature that fails",
       [&] {
         publish("3.1.0", programBundle("z", "new"));
         // The signature of another file by the right key.
         fs::path decoy = tmp.path / "decoy";
         writeFile(decoy, "decoy");
         // This signature is genuine and by the right key, but it was made over the decoy, so it
         // does not match the bundle actually served.
         std::string sig = maker.sign(decoy, "version:3.1.0");
         std::lock_guard lock(serveMutex);
         auto m = *parseJson(manifest);
         m["platforms"]["linux-x86_64"]["signature"] = sig;
         manifest = dumpJson(m);
       },
       "the signature does not verify"},
      {"a wrong key", [&] { publish("3.1.0", programBundle("z", "new"), "", &stranger); }, "another key"},
      {"a tampered bundle",
       [&] {
         std::string bytes = publish("3.1.0", programBundle("z", "new"));
         // The byte is flipped after signing, so the signature still covers the original file
         // while the served bytes differ.
         bytes[bytes.size() / 2] ^= 0x5a;
         std::lock_guard lock(serveMutex);
         bundleResponse.chunks = {{bytes, 0ms}};
       },
       "the signature does not verify"},
      {"an older bundle offered as new (replay)", [&] { publish("3.1.0", programBundle("z", "old"), "2.9.0"); },
       "signed for version \"2.9.0\""},
      {"a download cut midway",
       [&] {
         std::string bytes = publish("3.1.0", programBundle("z", "new"));
         std::lock_guard lock(serveMutex);
         // With chunked encoding no length is announced; only the connection dropped after half
         // the bytes shows that the body was cut.
         bundleResponse.chunked = true;
         bundleResponse.chunks = {{bytes.substr(0, bytes.size() / 2), 0ms}};
         bundleResponse.dropConnection = true;
       },
       "the download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publishIt();
    {
      // Logs are cleared after publishing, so failures[0] belongs to this case rather than to the
      // previous one.
      std::lock_guard lock(logMutex);
      logs.clear();
    }
    // Resetting the flag and the service makes every case start from a fresh check instead of a
    // download kept from before.
    kv->set("update/downloaded", "false");
    service.reset();
    startService(config());
    ASSERT_TRUE(waitForLog("Failed to check or download update:"));
    auto failures = logsWith("Failed to check or download update:");
    EXPECT_NE(failures[0].find(c.error), std::string::npos) << failures[0];
    EXPECT_EQ(kvText("update/available"), "false");
    EXPECT_EQ(kvText("update/downloaded"), "false");
    EXPECT_TRUE(fs::is_empty(tmp.path / "data/updates")) << "no bundle or partial file is left";
    EXPECT_EQ(readFile(programDir / "zentrova"), "old program");
  }
}

TEST_F(UpdateServiceTest, AnOlderManifestVersionIsNoUpdate) {
  publish("2.9.0", programBundle("z", "old"));
  startService(config());
  ASSERT_TRUE(waitForLog("[Update] Checking for updates..."));
  // Waiting for the single request, then running 200 ms more, gives any delayed bundle request
  // time to show up.
  ASSERT_TRUE(loop.runUntil([&] { return kvText("update/available") == "false" && server.requestCount() == 1; }));
  loop.runUntil([] { return false; }, 200ms);
  EXPECT_EQ(server.requestCount(), 1u) << "no download of a downgrade";
}

TEST_F(UpdateServiceTest, ABundleWithHostileEntriesFailsToInstallAndChangesNothing) {
  // The two ways out of the tree are a file path that climbs out through .. and a symlink whose
  // target climbs five levels up. Installation must fail before previousProgramDir is created.
  for (const std::string evil : {"dotdot", "link"}) {
    SCOPED_TRACE(evil);
    auto tree = programBundle("z", "evil");
    if (evil == "dotdot") tree.file("z/lib/zentrova/../../../../../escaped", "x");
    else tree.symlink("z/lib/zentrova/home", "../../../../..");
    publish("3.1.0", tree);
    kv->set("update/downloaded", "false");
    service.reset();
    startService(config());
    ASSERT_TRUE(loop.runUntil([&] { return kvText("update/downloaded") == "true"; }, 20s));
    Json result = call("update.install");
    EXPECT_EQ(result["success"], false);
    EXPECT_TRUE(hasLog("Failed to install update:"));
    EXPECT_EQ(readFile(programDir / "zentrova"), "old program");
    EXPECT_FALSE(fs::exists(tmp.path / "home/escaped"));
    EXPECT_FALSE(fs::exists(host::previousProgramDir(programDir)));
    // A failed installation returns to "downloaded".
    EXPECT_EQ(kvText("update/downloaded"), "true");
    EXPECT_EQ(changes.back()["phase"], "idle");
  }
}

// A stored downloaded update is announced at start without any request. The click then fetches the
// manifest and bundle again and must report that download only as installing progress, never as a
// downloading phase.
TEST_F(UpdateServiceTest, AfterARestartTheDownloadedUpdateWaitsWithoutACheck) {
  publish("3.1.0", programBundle("zentrova-3.1.0", "new"));
  kv->set("update/downloaded", "true");
  kv->set("update/info", R"({"version":"3.1.0","notes":"n","date":"d"})");
  startService(config());
  EXPECT_TRUE(hasLog("Found downloaded update 3.1.0, ready to install"));
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(server.requestCount(), 0u) << "no check at start";
  EXPECT_EQ(kvText("update/downloaded"), "true");

  // The click asks which update is current, fetches its bundle (not kept from before)
  // and installs it; the windows see one installation, with the download's progress.
  std::size_t before = changes.size();
  Json result = call("update.install");
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(readFile(programDir / "zentrova"), "#!/bin/sh\necho new\n");
  bool sawProgress = false;
  for (std::size_t i = before; i < changes.size(); ++i) {
    EXPECT_NE(changes[i]["phase"], "downloading") << changes[i].dump();
    if (changes[i]["phase"] == "installing" && changes[i].contains("progress")) sawProgress = true;
  }
  EXPECT_TRUE(sawProgress);
  EXPECT_EQ(changes.back()["phase"], "installed");
}

// The stored info says 3.1.0 but the live manifest offers only the running 3.0.0, so the click
// must fail with exactly this error.
TEST_F(UpdateServiceTest, AClickWhenTheUpdateIsGoneFailsWithNoUpdateAvailable) {
  publish("3.0.0", programBundle("z", "same"));
  kv->set("update/downloaded", "true");
  kv->set("update/info", R"({"version":"3.1.0","notes":"","date":""})");
  startService(config());
  Json result = call("update.install");
  EXPECT_EQ(result, (Json{{"success", false}, {"error", "No update available"}}));
  EXPECT_TRUE(hasLog("Failed to install update: No update available"));
}

// Starting as the stored version counts as a finished installation. The flag, the info and the
// whole download folder, leftover bundle included, are cleared before the usual check runs.
TEST_F(UpdateServiceTest, TheStoredStateIsResetOnceTheInstalledVersionRuns) {
  publish("3.1.0", programBundle("z", "same"));
  kv->set("update/available", "true");
  kv->set("update/downloaded", "true");
  kv->set("update/info", R"({"version":"3.1.0","notes":"n","date":"d"})");
  writeFile(tmp.path / "data/updates/zentrova-3.1.0.tar.gz", "left over");
  UpdateConfig c = config();
  c.runningVersion = "3.1.0";  // the new version has started
  startService(c);
  EXPECT_EQ(kvText("update/downloaded"), "false");
  EXPECT_EQ(storedVersion(), "");
  EXPECT_FALSE(fs::exists(tmp.path / "data/updates"));
  // ...and it checks as usual (finding nothing newer than itself).
  ASSERT_TRUE(waitForLog("[Update] Checking for updates..."));
  ASSERT_TRUE(loop.runUntil([&] { return kvText("update/available") == "false"; }));
}

// Each case disables updating in a different way; "junk" is not a usable key. Each case must log
// its line, clear the stored state, report its reason with enabled false, make no request over
// several 50 ms timer periods and refuse install.
TEST_F(UpdateServiceTest, WhereUpdatingIsNotPossibleNothingRunsAndTheStateIsCleared) {
  struct Case {
    const char* name;
    std::function<void(UpdateConfig&)> change;
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {"package manager build", [](UpdateConfig& c) { c.packageManaged = true; }, "packageManager",
       "[Update] Auto-update disabled via environment configuration"},
      {"serve mode", [](UpdateConfig& c) { c.desktop = false; }, "notDesktop",
       "Non-desktop environment detected, skipping auto-update"},
      {"a build folder", [](UpdateConfig& c) { c.programDir.reset(); }, "notInstalled", "Not running from an installed copy"},
      {"no key", [](UpdateConfig& c) { c.publicKey = "junk"; }, "notConfigured", "not configured"},
  };
  publish("3.1.0", programBundle("z", "new"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv->set("update/downloaded", "true");
    kv->set("update/info", R"({"version":"3.1.0","notes":"","date":""})");
    UpdateConfig cfg = config();
    cfg.interval = 50ms;
    c.change(cfg);
    service.reset();
    startService(cfg);
    EXPECT_TRUE(hasLog(c.line));
    EXPECT_EQ(kvText("update/downloaded"), "false");
    EXPECT_EQ(storedVersion(), "");
    EXPECT_EQ(service->status()["reason"], c.reason);
    EXPECT_EQ(service->status()["enabled"], false);
    loop.runUntil([] { return false; }, 200ms);  // several timer periods
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(call("update.install"),
              (Json{{"success", false}, {"error", "Update installation not supported in this environment"}}));
  }
}

// The broken manifest makes the first check fail. The 300 ms timer then retries and, once
// publish() has fixed the manifest, downloads the bundle. Later ticks only log a skip and send no
// request.
TEST_F(UpdateServiceTest, TheTimerChecksAgainAndFailuresAreRetried) {
  {
    std::lock_guard lock(serveMutex);
    manifest = "{ broken";
  }
  UpdateConfig c = config();
  c.interval = 300ms;
  startService(c);
  ASSERT_TRUE(waitForLog("Failed to check or download update:"));
  publish("3.1.0", programBundle("z", "new"));
  ASSERT_TRUE(loop.runUntil([&] { return kvText("update/downloaded") == "true"; }, 20s));
  // Once downloaded, ticks skip the check.
  std::size_t requests = server.requestCount();
  ASSERT_TRUE(waitForLog("Update already downloaded, skipping check"));
  EXPECT_EQ(server.requestCount(), requests);
}

}  // namespace
