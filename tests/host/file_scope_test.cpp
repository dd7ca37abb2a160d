/*
 * Tests FileScope, which accepts a path only if its real, link-resolved location lies under one of
 * its roots, and the helpers built on it. LocalFiles turns files under the data and temp roots
 * into /local-file/ addresses and back. Scoped file functions return a result with ok(), value and
 * error, and a few string helpers handle paths. A fixture builds a fresh tree for each test, with
 * real symlinks pointing out of the roots and back into them.
 */
#include "host/file_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/host_files.hpp"

namespace fs = std::filesystem;
using zv::host::FileScope;

namespace {

// data/ and temp/ are the roots; outside/ is not. Links point in and out.
class FileScopeTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent processes and successive tests in separate trees.
  // remove_all first clears anything a crashed earlier run left behind.
  void SetUp() override {
    base = fs::temp_directory_path() / ("zv-scope-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base / "data/images");
    fs::create_directories(base / "temp");
    fs::create_directories(base / "outside");
    // data-evil starts with the same characters as data, so a plain string-prefix comparison would
    // wrongly accept it.
    fs::create_directories(base / "data-evil");
    std::ofstream(base / "data/images/a.png") << "png";
    std::ofstream(base / "outside/secret.txt") << "secret";
    // A directory link and a file link lead from data to outside, while temp/link-in leads back
    // into data/images.
    fs::create_directory_symlink(base / "outside", base / "data/link-out");
    fs::create_symlink(base / "outside/secret.txt", base / "data/secret-link");
    fs::create_directory_symlink(base / "data/images", base / "temp/link-in");
    // The temp root is given with a trailing slash, and the rows below still expect temp and its
    // contents to match.
    scope = FileScope({base / "data", base / "temp/"});
  }
  void TearDown() override { fs::remove_all(base); }

  // Builds an absolute path under this test's tree.
  std::string at(const std::string& rel) const { return (base / rel).string(); }

  fs::path base;
  FileScope scope;
};

TEST_F(FileScopeTest, AllowsOnlyPathsWhoseRealLocationIsInsideARoot) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // Files not yet written, even in folders that don't exist, are allowed when their location is
  // inside. "." and ".." are resolved before comparing. Relative paths, the empty path and a path
  // with an embedded NUL byte are refused.
  const Case cases[] = {
      // inside
      {at("data"), true},
      {at("data/images/a.png"), true},
      {at("data/images/not-yet-written.png"), true},
      {at("data/new/dir/file.txt"), true},
      {at("temp"), true},
      {at("temp/link-in/a.png"), true},  // a link that stays inside
      {at("data/./images/a.png"), true},
      // outside
      {at("outside/secret.txt"), false},
      {at("data-evil/x"), false},        // a sibling that shares the prefix
      {at("data/../outside/secret.txt"), false},
      {at("data/images/../../outside"), false},
      {at("data/link-out/secret.txt"), false},  // a directory link that escapes
      {at("data/secret-link"), false},          // a file link that escapes
      {"data/images/a.png", false},             // relative
      {"", false},
      {std::string(at("data/images/a.png")) + std::string("\0.txt", 5), false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
  }
}

// A path through temp/link-in resolves to the canonical file in data/images.
TEST_F(FileScopeTest, ResolveGivesTheRealPath) {
  auto real = scope.resolve(at("temp/link-in/a.png"));
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, fs::canonical(base / "data/images/a.png"));
}

// Each address must decode back to the canonical file. Percent becomes %25, and space, # and ?
// become escapes, so the address reads as a single path. A file reached through a link is named by
// its real location. Roots themselves, outside files and escaping links get no address.
TEST_F(FileScopeTest, LocalFileAddressesRoundTripBelowTheirRoot) {
  zv::host::LocalFiles files(base / "data", base / "temp");
  fs::create_directories(base / "temp/zentrova-image-1");
  std::ofstream(base / "temp/zentrova-image-1/图片 #1?.png") << "x";
  std::ofstream(base / "data/images/100%.png") << "x";
  struct Case {
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {at("data/images/a.png"), "/local-file/data/images/a.png"},
      {at("data/images/100%.png"), "/local-file/data/images/100%25.png"},
      {at("temp/zentrova-image-1/图片 #1?.png"),
       "/local-file/temp/zentrova-image-1/%E5%9B%BE%E7%89%87%20%231%3F.png"},
      {at("temp/link-in/a.png"), "/local-file/data/images/a.png"},  // named by where it really is
  };
  for (const auto& c : cases) {
    auto url = files.urlFor(c.path);
    ASSERT_TRUE(url) << c.path;
    EXPECT_EQ(*url, c.url);
    auto back = files.resolve(*url);
    ASSERT_TRUE(back) << *url;
    EXPECT_EQ(*back, fs::canonical(c.path));
  }
  EXPECT_FALSE(files.urlFor(at("outside/secret.txt")));
  EXPECT_FALSE(files.urlFor(at("data/secret-link")));
  EXPECT_FALSE(files.urlFor(at("data")));
}

// Refused requests cover ".." whether plain or escaped, escaped separators and backslashes, an
// escaped NUL, malformed escapes, empty or "." segments, leaving links, unknown roots and bare
// prefixes. Existing files are refused too when they lie in data outside images, loose in temp, or
// are folders.
TEST_F(FileScopeTest, LocalFileRequestsThatTryToLeaveAreRefused) {
  zv::host::LocalFiles files(base / "data", base / "temp");
  fs::create_directories(base / "data/logs");
  fs::create_directories(base / "temp/zentrova-image-1");
  std::ofstream(base / "data/secret.key") << "key";
  std::ofstream(base / "data/logs/zentrova.log") << "log";
  std::ofstream(base / "temp/shared.txt") << "another program's";
  std::ofstream(base / "temp/zentrova-image-1/b.png") << "png";
  const std::string refused[] = {
      "/local-file/data/../outside/secret.txt",
      "/local-file/data/images/..%2F..%2Foutside%2Fsecret.txt",  // separator hidden in an escape
      "/local-file/data/images/%2e%2e/%2e%2e/outside/secret.txt",  // dots hidden in escapes
      "/local-file/data/images%5C..%5Csecret.txt",
      "/local-file/data/images/a.png%00.txt",
      "/local-file/data/images/a%zz.png",
      "/local-file/data/images/a%4",
      "/local-file/data//images/a.png",
      "/local-file/data/./images/a.png",
      "/local-file/data/link-out/secret.txt",  // a link that leaves the root
      "/local-file/data/secret-link",
      "/local-file/home/a.png",  // not a root
      "/local-file/data",
      "/local-file/",
      "/other/data/images/a.png",
      // Real files, but not images of ours: the data directory's own files and the temp
      // directory other programs share.
      "/local-file/data/secret.key",
      "/local-file/data/logs/zentrova.log",
      "/local-file/data/images",
      "/local-file/temp/shared.txt",
      "/local-file/temp/zentrova-image-1",
  };
  for (const auto& path : refused) EXPECT_FALSE(files.resolve(path)) << path;
  // A query string is ignored, and an escape of an ordinary character is decoded and accepted.
  EXPECT_TRUE(files.resolve("/local-file/data/images/a.png?v=1"));
  EXPECT_TRUE(files.resolve("/local-file/data/images/%61.png"));
  EXPECT_TRUE(files.resolve("/local-file/temp/zentrova-image-1/b.png"));
  for (const char* rel : {"data/secret.key", "data/logs/zentrova.log", "temp/shared.txt"})
    EXPECT_FALSE(files.urlFor(at(rel))) << rel;
}

TEST_F(FileScopeTest, FileFunctionsStayInsideTheScope) {
  using namespace zv::host;
  // Writing does not create missing parent folders, so the write fails until createDirectory has
  // run.
  auto written = writeFile(scope, at("data/notes/x.txt"), "hello");
  EXPECT_FALSE(written.ok()) << "parent folder does not exist yet";
  ASSERT_TRUE(createDirectory(scope, at("data/notes")).ok());
  ASSERT_TRUE(writeFile(scope, at("data/notes/x.txt"), "hello").ok());
  auto read = readFile(scope, at("data/notes/x.txt"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read.value, "hello");
  auto st = statPath(scope, at("data/notes/x.txt"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value->size, 5u);
  EXPECT_FALSE(st.value->isDirectory);
  auto list = listDirectory(scope, at("data/notes"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value->size(), 1u);
  EXPECT_EQ(list.value->front().name, "x.txt");
  EXPECT_TRUE(list.value->front().isFile);
  // removeFile reports true once the file is gone, and pathExists then reports false.
  EXPECT_TRUE(*removeFile(scope, at("data/notes/x.txt")).value);
  EXPECT_FALSE(*pathExists(scope, at("data/notes/x.txt")).value);

  // Every operation refuses a path outside, and nothing outside changes.
  EXPECT_FALSE(readFile(scope, at("data/secret-link")).ok());
  EXPECT_FALSE(writeFile(scope, at("data/link-out/secret.txt"), "pwned").ok());
  EXPECT_FALSE(removeFile(scope, at("outside/secret.txt")).ok());
  EXPECT_FALSE(listDirectory(scope, at("outside")).ok());
  EXPECT_FALSE(createDirectory(scope, at("outside/new")).ok());
  // A refusal's error message starts with kOutsideScope.
  EXPECT_EQ(readFile(scope, at("data/secret-link")).error.rfind(std::string(kOutsideScope), 0), 0u);
  // Reading the target back shows the refused write through data/link-out left its content and
  // existence unchanged.
  std::ifstream in(base / "outside/secret.txt");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "secret");
  EXPECT_TRUE(fs::exists(base / "outside/secret.txt"));
}

// joinPath drops empty and "." parts and doubled slashes but keeps a final slash. dirName ignores
// a trailing slash. extensionOf returns the last suffix without the dot, case kept, and empty when
// there is none.
TEST(PathHelpers, JoinDirnameExtension) {
  using namespace zv::host;
  EXPECT_EQ(joinPath({"/data", "images", "a.png"}), "/data/images/a.png");
  EXPECT_EQ(joinPath({"/data/", "", "./images/"}), "/data/images/");
  EXPECT_EQ(dirName("/data/images/a.png"), "/data/images");
  EXPECT_EQ(dirName("/data/images/"), "/data");
  EXPECT_EQ(extensionOf("/data/images/a.PNG"), "PNG");
  EXPECT_EQ(extensionOf("/data/archive.tar.gz"), "gz");
  EXPECT_EQ(extensionOf("/data/README"), "");
}

}  // namespace
