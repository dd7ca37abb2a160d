/*
 * Fixtures for the backup tests. TempDir makes a random folder and removes it on destruction.
 * DataDir opens a database and StorageServices over one folder and seeds chats, messages and
 * images through them. RcloneWebDav forks an rclone WebDAV server on a loopback port with a user
 * and password, waits until the port accepts connections, and kills and reaps the child when
 * destroyed. DataDir::close() releases the services before the database they were built over, so a
 * folder can be handed to another opener afterwards.
 */
#pragma once
// What the backup tests share: throw-away folders, a data directory filled through the
// real storage services, and Debian's `rclone serve webdav` on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "util/loop.hpp"

namespace zv::backup::test {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "zv-backup-") {
    std::random_device rd;
    // Two random_device draws make it unlikely that concurrent runs pick the same folder.
    path = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// A data directory opened with the real storage services.
struct DataDir {
  std::filesystem::path dir;
  Loop loop;
  storage::MemoryKv kv;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<storage::StorageServices> storage;

  explicit DataDir(std::filesystem::path d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    db = storage::openDatabaseFile(dir.string());
    // The same folder serves as both storage paths; a failed open() marks the test failed but does
    // not stop it.
    storage = std::make_unique<storage::StorageServices>(loop, *db, storage::StoragePaths{dir.string(), dir.string()}, kv);
    EXPECT_TRUE(storage->open());
  }
  ~DataDir() { close(); }
  void close() {
    storage.reset();
    db.reset();
  }

  // `chats` chats of `perChat` messages each ("c<i>", "c<i>-m<j>"); one image per chat.
  void seed(int chats, int perChat) {
    for (int c = 0; c < chats; ++c) {
      std::string chatId = "c" + std::to_string(c);
      // messageCount matches the perChat messages written just after.
      storage->store.table("zv_chats").put(Json{{"id", chatId}, {"short", "chat " + std::to_string(c)}, {"time", 1},
                                                {"updated", 1}, {"lastMsgPreview", ""}, {"messageCount", perChat}});
      std::vector<Json> messages;
      for (int m = 0; m < perChat; ++m) {
        messages.push_back(Json{{"id", chatId + "-m" + std::to_string(m)}, {"chatId", chatId},
                                {"content", "message " + std::to_string(m) + " of " + chatId}, {"short", "m"},
                                {"role", m % 2 ? "assistant" : "user"}, {"status", "completed"}, {"timestamp", 1000 + m}});
      }
      storage->store.table("zv_messages").putMany(std::move(messages));
      std::string name = "pic" + std::to_string(c);
      // Image n is named pic<n>.png, and the tests read n back from that name.
      storage->images.data.addImage(name + ".png", "image/png", imageBytes(c));
    }
  }

  // Each chat's image differs by its number and is padded with 1000 bytes.
  static std::string imageBytes(int n) { return "\x89PNG fake image " + std::to_string(n) + std::string(1000, 'i'); }

  std::size_t count(const char* table) { return storage->store.table(table).all().size(); }
};

// `rclone serve webdav` over a folder of its own, with a user and password.
class RcloneWebDav {
 public:
  RcloneWebDav(std::string user = "alice", std::string pass = "s3cret-pass") : user_(std::move(user)), pass_(std::move(pass)) {
    // The port is chosen before forking, so the parent's probe and the child's address agree.
    port_ = freePort();
    std::filesystem::create_directories(root_.path / "served");
    std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::string config = (root_.path / "rclone.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, even when it crashes
      ::setenv("RCLONE_CONFIG", config.c_str(), 1);
      std::freopen("/dev/null", "w", stdout);
      ::execlp("rclone", "rclone", "serve", "webdav", (root_.path / "served").c_str(), "--addr", addr.c_str(), "--user",
               user_.c_str(), "--pass", pass_.c_str(), "--log-level", "ERROR", static_cast<char*>(nullptr));
      // Reached only if exec fails; _Exit skips the parent's destructors and atexit handlers, and
      // 127 is the shell's "command not found" code.
      std::_Exit(127);
    }
    // Ready once it accepts connections; generous for a loaded machine.
    for (int i = 0; i < 600 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(accepts()) << "rclone serve webdav did not start";
  }
  ~RcloneWebDav() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string url(const std::string& path = "/backups/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::filesystem::path served() const { return root_.path / "served"; }
  const std::string& user() const { return user_; }
  const std::string& pass() const { return pass_; }

 private:
  static int freePort() {
    // Binding with port 0 lets the kernel pick a free loopback port, which getsockname reads back
    // before the socket closes.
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
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful TCP connect means the server is listening.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Members are destroyed after the destructor body, so this folder goes only once the server is
  // stopped.
  TempDir root_{"zv-rclone-"};
  std::string user_, pass_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zv::backup::test
