// The data directory holds conversations, keys and logs: after a session that wrote
// each kind of file, no directory or file in it is open to other users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "app/application.hpp"
#include "app/paths.hpp"
#include "storage/database_file.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

TEST(DataDirectory, EveryDirectoryIsPrivateAndEveryFileOwnerOnly) {
  // A random suffix keeps runs from sharing a directory.
  fs::path root = fs::temp_directory_path() / ("zv-datadir-" + std::to_string(std::random_device{}()));
  // With 022, anything the program does not restrict itself would show as 0755 or 0644 and fail
  // the checks.
  mode_t savedMask = ::umask(022);  // a usual umask: left alone, files would be 0644
  {
    DataPaths paths = resolveDataPaths((root / "nested" / "data").string());
    auto sink = log::addSink(log::fileSink(paths.logDir + "/zentrova.log"));
    Loop loop;
    Rpc rpc;
    std::vector<Json> frames;
    // Frames arrive through this callback and are kept parsed so call() can search them by id.
    ClientId client = rpc.connect([&](std::string frame) { frames.push_back(Json::parse(frame)); });
    {
      // The application is destroyed, and the log sink removed, before the tree is walked.
      Application application(loop, rpc, ApplicationOptions{paths, "X11; Linux", false});
      loop.post([&] { application.start(); });
      int id = 0;
      // Each call takes the next id and runs the loop until a frame carrying that id comes back,
      // so the calls finish in order.
      auto call = [&](const std::string& method, Json params) {
        rpc.handleMessage(client, Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}}.dump());
        int mine = id;
        EXPECT_TRUE(loop.runUntil([&] {
          return std::any_of(frames.begin(), frames.end(), [&](const Json& f) { return f.value("id", 0) == mine; });
        }));
      };
      call("app.ready", Json::object());
      call("chats.create", Json{{"title", "t"}});
      // A tiny base64 payload, enough to put a .png file in the images directory.
      call("images.add", Json{{"name", "a.png"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}});
      call("settings.set", Json{{"key", "theme"}, {"value", "dark"}});
      // Writes the file with the backup prefix that is checked below.
      storage::backupDatabase(application.database(), "test");
      log::write(log::Level::info, "a line for the log file");
    }
    log::removeSink(sink);
  }
  ::umask(savedMask);

  int dirs = 0;
  int files = 0;
  std::vector<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root / "nested")) {
    struct stat st {};
    // lstat checks a link itself, and anything that is not a directory, links included, counts as
    // a file that must be 0600.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    seen.push_back(entry.path().filename().string());
    if (S_ISDIR(st.st_mode)) {
      ++dirs;
      // Masking with 0777 drops the type bits, so only permission bits are compared.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
  }
  auto has = [&](const std::string& name) { return std::find(seen.begin(), seen.end(), name) != seen.end(); };
  // The session wrote every kind of file this test is about.
  for (const char* name : {"data", "logs", "images", "zentrova.db", "secret.key", "zentrova.log"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& n) { return n.find("zentrova-backup-") == 0; }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& n) { return n.ends_with(".png"); }));
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zv::app
