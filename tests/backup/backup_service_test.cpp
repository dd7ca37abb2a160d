/*
 * Runs BackupService end to end over real storage. Wired builds it around one DataDir with its own
 * HttpClient, SecretStore and Rpc, and connects one RPC client. Each call pumps the data loop
 * until an answer with an id arrives; frames without an id are collected as notifications. The
 * tests back up to an rclone WebDAV server and restore into a second folder. They also check
 * errors for refused credentials, insecure or non-WebDAV addresses, unreachable servers and cut
 * downloads. A restore only stages data and asks for a restart; applyPendingRestore, run after the
 * service and storage close, swaps the data in.
 */
#include "backup/backup_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backup/restore_stage.hpp"
#include "backup_fixture.hpp"
#include "providers/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "util/rpc.hpp"
#include "util/secret_store.hpp"

namespace zv::backup {
namespace {

namespace fs = std::filesystem;
using test::DataDir;
using test::RcloneWebDav;
using test::TempDir;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service over one data directory, as main wires it, with calls answered here.
struct Wired {
  // Declared first, so the loop and folder exist before http and secrets are built from them.
  DataDir data;
  HttpClient http{data.loop};
  SecretStore secrets{data.dir.string(), false};
  Rpc rpc;
  bool restartAsked = false;
  std::unique_ptr<BackupService> service;
  ClientId client = 0;
  std::optional<Json> answer;
  std::vector<Json> notes;

  explicit Wired(fs::path dir, std::string machine = "box-a") : data(std::move(dir)) {
    // The restart hook records the request and returns true.
    BackupConfig config{data.dir, std::move(machine), "3.0.0", [this] { return restartAsked = true; }};
    service = std::make_unique<BackupService>(data.loop, rpc, http, secrets, config);
    client = rpc.connect([this](std::string frame) {
      auto parsed = parseJson(frame);
      if (!parsed) return;
      // Unparsable frames are dropped; frames carrying an id are answers to call(), and all others
      // are kept in arrival order.
      if (parsed->contains("id")) answer = std::move(parsed);
      else notes.push_back(std::move(*parsed));
    });
  }
  // Ending the service first leaves answer and notes alive for any frames it sends while closing.
  ~Wired() { service.reset(); }

  Json call(const std::string& method, const Json& params = Json::object()) {
    // Cleared so the wait cannot see an earlier reply; every call uses id 1, so calls must not
    // overlap.
    answer.reset();
    rpc.handleMessage(client, dumpJson({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    EXPECT_TRUE(data.loop.runUntil([this] { return answer.has_value(); }, std::chrono::seconds(120))) << method;
    // A missing answer or a JSON-RPC error still yields an object, wrapped under rpcError.
    if (!answer || !answer->contains("result")) return Json{{"rpcError", answer.value_or(Json())}};
    return (*answer)["result"];
  }

  Json connect(const RcloneWebDav& server, const std::string& password) {
    return call("backup.setSettings", {{"url", server.url()}, {"user", server.user()}, {"password", password}});
  }

  bool sawNote(const std::string& method, const std::string& phase = "") const {
    for (const auto& n : notes) {
      if (n.value("method", "") != method) continue;
      // An empty phase matches any notification of that method.
      if (phase.empty() || n["params"].value("phase", "") == phase) return true;
    }
    return false;
  }
};

TEST(BackupService, BackUpListAndRestoreOnASecondMachine) {
  TempDir tmp;
  RcloneWebDav server;
  std::string name;
  {
    Wired first(tmp.path / "first", "box-a");
    // 4 chats of 25 messages give 100 messages and 4 images, the counts checked after the restore.
    first.data.seed(4, 25);
    ASSERT_TRUE(first.connect(server, server.pass())["success"]);
    Json done = first.call("backup.run");
    ASSERT_TRUE(done["success"]) << done.dump();
    name = done["name"];
    EXPECT_TRUE(first.sawNote("backup.progress", "uploading"));
    EXPECT_TRUE(first.sawNote("backup.changed"));

    // Stored whole under its final name; no temporary left behind on either side.
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(server.served() / "backups")) stored.push_back(e.path().filename());
    EXPECT_EQ(stored, std::vector<std::string>{name});
    EXPECT_FALSE(fs::exists(first.data.dir / "backup-work" / name));

    Json list = first.call("backup.list");
    ASSERT_TRUE(list["success"]) << list.dump();
    ASSERT_EQ(list["backups"].size(), 1u);
    EXPECT_EQ(list["backups"][0]["name"], name);
    EXPECT_EQ(list["backups"][0]["machine"], "box-a");
    EXPECT_EQ(list["backups"][0]["size"], fs::file_size(server.served() / "backups" / name));
    // The trailing Z marks the time as UTC.
    EXPECT_TRUE(list["backups"][0]["createdAt"].get<std::string>().ends_with("Z"));
  }

  Wired second(tmp.path / "second", "box-b");
  // Seeded with different data, so the counts after the restore show replacement rather than
  // merging.
  second.data.seed(1, 1);  // what the second machine had before
  ASSERT_TRUE(second.connect(server, server.pass())["success"]);
  Json restored = second.call("backup.restore", {{"name", name}});
  ASSERT_TRUE(restored["success"]) << restored.dump();
  EXPECT_TRUE(restored["restarting"]);
  EXPECT_TRUE(second.sawNote("backup.progress", "downloading"));
  EXPECT_TRUE(second.sawNote("backup.restored"));
  // The restart request may come after the reply, so the loop is pumped for up to 10 seconds.
  EXPECT_TRUE(second.data.loop.runUntil([&] { return second.restartAsked; }, std::chrono::seconds(10)));

  // The data in use was kept before anything was swapped.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(second.data.dir / "backups")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("before-restore-zentrova-backup-"));

  // What the program does at its next start.
  fs::path dir = second.data.dir;
  // As at a fresh start, nothing holds the files that applyPendingRestore swaps.
  second.service.reset();
  second.data.close();
  ASSERT_TRUE(applyPendingRestore(dir));
  DataDir after(dir);
  EXPECT_EQ(after.count("zv_chats"), 4u);
  EXPECT_EQ(after.count("zv_messages"), 100u);
  // The last message of the last chat.
  auto message = after.storage->store.table("zv_messages").get("c3-m24");
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["content"], "message 24 of c3");
  auto images = after.storage->store.table("zv_files").all();
  ASSERT_EQ(images.size(), 4u);
  for (const auto& image : images) {
    auto path = after.storage->images.data.getImageFilePath(image["id"].get<std::int64_t>());
    ASSERT_TRUE(path);
    std::string name0 = image.value("name", "");
    // Names are pic<n>.png, so substr(3) starts at n and stoi stops at the dot.
    int n = std::stoi(name0.substr(3));
    EXPECT_EQ(readFile(*path), DataDir::imageBytes(n)) << name0;
  }
}

TEST(BackupService, RefusedPasswordAndAddressesGiveClearErrors) {
  TempDir tmp;
  RcloneWebDav server;
  Wired wired(tmp.path / "d");
  wired.data.seed(1, 1);

  // Saving the settings does not try the password; it fails only once the server is used.
  ASSERT_TRUE(wired.connect(server, "wrong")["success"]);
  for (const char* method : {"backup.run", "backup.list"}) {
    Json r = wired.call(method);
    EXPECT_FALSE(r["success"]) << method;
    EXPECT_EQ(r["errorKey"], "backup.error.auth") << method;
    EXPECT_EQ(r["error"], "The server refused the user or password.") << method;
  }
  // Nothing reached the server under refused credentials.
  EXPECT_TRUE(fs::is_empty(server.served()));

  // Plain http to this remote host is refused, while the http addresses of the local test servers
  // are accepted.
  Json insecure = wired.call("backup.setSettings", {{"url", "http://dav.example.com/backups"}});
  EXPECT_FALSE(insecure["success"]);
  EXPECT_EQ(insecure["errorKey"], "backup.error.needsHttps");

  // The password is sealed at rest and masked towards windows; the mask means "unchanged".
  ASSERT_TRUE(wired.connect(server, "kept-secret-1")["success"]);
  EXPECT_EQ(readFile(wired.data.dir / "backup-settings.json").find("kept-secret-1"), std::string::npos);
  Json shown = wired.call("backup.getSettings");
  EXPECT_EQ(shown["settings"]["password"], "********");
  // Sending the mask back with another change keeps the saved password, which a fresh SecretStore
  // over the same folder reveals.
  ASSERT_TRUE(wired.call("backup.setSettings", {{"password", "********"}, {"autoBackup", true}})["success"]);
  EXPECT_EQ(SecretStore(wired.data.dir.string(), false)
                .reveal(parseJson(readFile(wired.data.dir / "backup-settings.json")).value()["password"].get<std::string>()),
            "kept-secret-1");
  // An interval of zero hours is rejected.
  EXPECT_EQ(wired.call("backup.setSettings", {{"intervalHours", 0}})["errorKey"], "backup.error.badInterval");
}

TEST(BackupService, ServersThatAreNotThereOrNotWebDav) {
  TempDir tmp;
  Wired wired(tmp.path / "d");
  zv::test::FakeHttpServer web;
  // Every request gets an HTML page with status 200, which the service must not take for WebDAV.
  web.setHandler([](const zv::test::CapturedRequest&) {
    return zv::test::ScriptedResponse::text(200, "<html>Index of /</html>", "text/html");
  });
  ASSERT_TRUE(wired.call("backup.setSettings", {{"url", web.url("/dav/")}})["success"]);
  EXPECT_EQ(wired.call("backup.list")["errorKey"], "backup.error.notWebdav");
  EXPECT_EQ(wired.call("backup.run")["errorKey"], "backup.error.notWebdav");

  // The address is kept before stop(), so the same URL now points at a closed port.
  std::string closed = web.url("/dav/");
  web.stop();
  ASSERT_TRUE(wired.call("backup.setSettings", {{"url", closed}})["success"]);
  EXPECT_EQ(wired.call("backup.list")["errorKey"], "backup.error.unreachable");
}

// A download that breaks off, or a stored file cut short on the server: the data in use
// stays exactly as it was and nothing waits to be swapped in.
TEST(BackupService, CutDownloadsChangeNothing) {
  TempDir tmp;
  RcloneWebDav server;
  std::string name;
  {
    Wired source(tmp.path / "source");
    // 3 chats of 40 messages make a backup large enough for a half cut to land mid-body.
    source.data.seed(3, 40);
    ASSERT_TRUE(source.connect(server, server.pass())["success"]);
    Json done = source.call("backup.run");
    ASSERT_TRUE(done["success"]) << done.dump();
    name = done["name"];
  }
  std::string whole = readFile(server.served() / "backups" / name);

  // Through a server that sends half the body and hangs up.
  zv::test::FakeHttpServer cutting;
  cutting.setHandler([&](const zv::test::CapturedRequest&) {
    zv::test::ScriptedResponse r;
    // Chunked, so no length is promised; half the body is sent, then the connection drops.
    r.chunked = true;
    r.chunks.push_back({whole.substr(0, whole.size() / 2)});
    r.dropConnection = true;
    return r;
  });
  // The stored file itself cut short.
  TempDir other;
  RcloneWebDav truncated;
  fs::create_directories(truncated.served() / "backups");
  // The server holds only two thirds of the backup file, so the download itself completes.
  std::ofstream(truncated.served() / "backups" / name, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);

  struct Case {
    const char* what;
    Json settings;
    const char* key;
  };
  std::vector<Case> cases = {
      {"connection cut", Json{{"url", cutting.url("/backups/")}}, "backup.error.transfer"},
      {"file cut", Json{{"url", truncated.url()}, {"user", truncated.user()}, {"password", truncated.pass()}},
       "backup.error.corrupt"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, named by its description.
    Wired target(other.path / c.what);
    target.data.seed(2, 2);
    // The database bytes are saved so the check at the end can prove they are untouched.
    std::string before = readFile(target.data.dir / "zentrova.db");
    ASSERT_TRUE(target.call("backup.setSettings", c.settings)["success"]) << c.what;
    Json r = target.call("backup.restore", {{"name", name}});
    EXPECT_FALSE(r["success"]) << c.what;
    EXPECT_EQ(r["errorKey"], c.key) << c.what << ": " << r.dump();
    EXPECT_FALSE(target.restartAsked) << c.what;
    // Nothing is staged, no safety copy folder was made, and the old data stays in use.
    EXPECT_FALSE(restorePending(target.data.dir)) << c.what;
    EXPECT_FALSE(fs::exists(target.data.dir / "backups")) << c.what;
    EXPECT_EQ(target.data.count("zv_chats"), 2u) << c.what;
    EXPECT_EQ(readFile(target.data.dir / "zentrova.db"), before) << c.what;
  }
}

}  // namespace
}  // namespace zv::backup
