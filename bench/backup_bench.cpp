// Backup figures: a backup to and a restore from `rclone serve webdav` on loopback, for a data
// directory of 50,000 and of 200,000 messages (plus images), against `cp -r` of the same files
// in the same run; and the peak memory of the process doing each, against a process that only
// starts the same services. Each measured step runs in a child process of its own, so its peak
// (getrusage of the child) is its own. Flat memory: the peak must not grow with the data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_service.hpp"
#include "backup/restore_stage.hpp"
#include "providers/http_client.hpp"
#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"
#include "util/secret_store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zv::Json;

namespace {

const char* kUser = "bench";
const char* kPass = "bench-pass";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Rclone {
  pid_t pid = -1;
  int port = 0;
  Rclone(const fs::path& root) {
    port = freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::string config = (root / "rclone.conf").string();
    std::fflush(stdout);
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("RCLONE_CONFIG", config.c_str(), 1);
      std::freopen("/dev/null", "w", stdout);
      ::execlp("rclone", "rclone", "serve", "webdav", (root / "served").c_str(), "--addr", addr.c_str(), "--user", kUser,
               "--pass", kPass, "--log-level", "ERROR", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    for (int i = 0; i < 600 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Rclone() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/backups/"; }
};

struct Outcome {
  double seconds = 0;
  long peakKb = 0;
  int status = 0;
};

// Runs `work` in a child process: its wall time and its own peak resident memory.
Outcome inChild(const std::function<int()>& work) {
  std::fflush(stdout);  // a child must not print the parent's buffered lines again
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(work());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

// A data directory of `messages` messages (300 characters, 100 per chat) and one 64 KB image
// per 1,000 messages, written through the real storage services.
int seed(const fs::path& dir, int messages) {
  zv::Loop loop;
  zv::storage::MemoryKv kv;
  auto db = zv::storage::openDatabaseFile(dir.string());
  zv::storage::StorageServices storage(loop, *db, {dir.string(), dir.string()}, kv);
  if (!storage.open()) return 1;
  std::string body(300, 'x');
  std::mt19937 random(7);
  for (int chat = 0; chat * 100 < messages; ++chat) {
    std::string chatId = "chat-" + std::to_string(chat);
    storage.store.table("zv_chats").put(Json{{"id", chatId}, {"short", "bench"}, {"time", 1}, {"updated", 1},
                                             {"lastMsgPreview", ""}, {"messageCount", 100}});
    std::vector<Json> batch;
    for (int m = 0; m < 100 && chat * 100 + m < messages; ++m) {
      for (auto& c : body) c = static_cast<char>('a' + random() % 26);  // text that compresses like text
      batch.push_back(Json{{"id", chatId + "-" + std::to_string(m)}, {"chatId", chatId}, {"content", body},
                           {"short", body.substr(0, 50)}, {"role", m % 2 ? "assistant" : "user"},
                           {"status", "completed"}, {"timestamp", 1000 + m}});
    }
    storage.store.table("zv_messages").putMany(std::move(batch));
    if (chat % 10 == 0) {
      std::string image(64 * 1024, '\0');
      for (auto& c : image) c = static_cast<char>(random());
      storage.images.data.addImage("img.png", "image/png", image);
    }
  }
  return 0;
}

// One backup service over `dir`, driven through the bridge as a window would.
struct Driver {
  zv::Loop loop;
  zv::HttpClient http{loop};
  zv::SecretStore secrets;
  zv::Rpc rpc;
  std::unique_ptr<zv::backup::BackupService> service;
  zv::ClientId client;
  std::optional<Json> answer;

  explicit Driver(const fs::path& dir) : secrets(dir.string(), false) {
    zv::backup::BackupConfig config{dir, "bench", "bench", [] { return true; }};
    service = std::make_unique<zv::backup::BackupService>(loop, rpc, http, secrets, config);
    client = rpc.connect([this](std::string frame) {
      auto parsed = zv::parseJson(frame);
      if (parsed && parsed->contains("id")) answer = std::move(parsed);
    });
  }
  Json call(const std::string& method, const Json& params) {
    answer.reset();
    rpc.handleMessage(client, zv::dumpJson({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    loop.runUntil([this] { return answer.has_value(); }, std::chrono::minutes(30));
    return answer ? (*answer)["result"] : Json();
  }
  bool connect(const std::string& url) {
    return call("backup.setSettings", {{"url", url}, {"user", kUser}, {"password", kPass}})["success"] == true;
  }
};

std::uint64_t treeSize(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {50000, 200000};
  if (argc > 1) sizes = {std::atoi(argv[1])};
  fs::path base = fs::temp_directory_path() / ("zv-backup-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  std::printf("%-9s %-28s %9s %9s %10s\n", "messages", "step", "seconds", "x cp", "peak MB");
  for (int messages : sizes) {
    fs::path root = base / std::to_string(messages);
    fs::path data = root / "data", fresh = root / "fresh", copy = root / "copy";
    fs::create_directories(root / "served");
    fs::create_directories(data);
    if (inChild([&] { return seed(data, messages); }).status != 0) return 1;
    // The program's own connection is closed: the database file is whole, as cp needs it.
    Rclone server(root);

    Outcome floor = inChild([&] {
      Driver driver(data);
      return driver.connect(server.url()) ? 0 : 1;
    });
    Outcome cp = inChild([&] {
      fs::create_directories(copy);
      std::string command = "cp -r '" + (data / "zentrova.db").string() + "' '" + (data / "images").string() + "' '" +
                            copy.string() + "'";
      return std::system(command.c_str()) == 0 ? 0 : 1;
    });
    Outcome backup = inChild([&] {
      Driver driver(data);
      if (!driver.connect(server.url())) return 1;
      Json r = driver.call("backup.run", Json::object());
      return r.value("success", false) ? 0 : 2;
    });
    std::string name;
    for (const auto& e : fs::directory_iterator(root / "served" / "backups")) name = e.path().filename();
    Outcome restore = inChild([&] {
      fs::create_directories(fresh);
      Driver driver(fresh);
      if (!driver.connect(server.url())) return 1;
      Json r = driver.call("backup.restore", {{"name", name}});
      if (!r.value("success", false)) return 2;
      driver.service.reset();
      return zv::backup::applyPendingRestore(fresh) ? 0 : 3;
    });
    if (backup.status || restore.status || cp.status) {
      std::fprintf(stderr, "a step failed: backup %d restore %d cp %d\n", backup.status, restore.status, cp.status);
      return 1;
    }
    double dataMb = treeSize(data) / 1e6;
    double archiveMb = fs::file_size(root / "served" / "backups" / name) / 1e6;
    auto row = [&](const char* step, const Outcome& o) {
      std::printf("%-9d %-28s %9.2f %9.1f %10.1f\n", messages, step, o.seconds, o.seconds / cp.seconds, o.peakKb / 1024.0);
    };
    std::printf("%-9d data %.1f MB, archive %.1f MB\n", messages, dataMb, archiveMb);
    row("cp -r (floor for time)", cp);
    row("services only (mem floor)", floor);
    row("backup to webdav", backup);
    row("restore from webdav", restore);
    fs::remove_all(root);
  }
  fs::remove_all(base);
  return 0;
}
