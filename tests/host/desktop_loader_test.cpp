#include "host/desktop_loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using zv::host::desktopModuleBeside;

namespace {

class DesktopLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("zv-loader-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "app");
    fs::create_directories(base / "elsewhere");
    std::ofstream(base / "app/zentrova") << "program";
    std::ofstream(base / "elsewhere/libzentrova_desktop.so") << "module";
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(DesktopLoaderTest, LoadsOnlyTheModuleInTheProgramsOwnFolder) {
  // Missing: the module found elsewhere (working directory, library path) is never used.
  EXPECT_FALSE(desktopModuleBeside(base / "app/zentrova"));

  // A link from the program's folder to a module elsewhere is refused.
  fs::create_symlink(base / "elsewhere/libzentrova_desktop.so", base / "app/libzentrova_desktop.so");
  EXPECT_FALSE(desktopModuleBeside(base / "app/zentrova"));
  fs::remove(base / "app/libzentrova_desktop.so");

  std::ofstream(base / "app/libzentrova_desktop.so") << "module";
  auto found = desktopModuleBeside(base / "app/zentrova");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(base / "app/libzentrova_desktop.so"));

  // A relative program path does not say which folder is the program's own.
  EXPECT_FALSE(desktopModuleBeside("app/zentrova"));
}

TEST_F(DesktopLoaderTest, AProgramStartedThroughALinkUsesTheFolderItReallyLivesIn) {
  // bin/zentrova -> ../app/zentrova, as an installed program is laid out.
  std::ofstream(base / "app/libzentrova_desktop.so") << "module";
  fs::create_directories(base / "bin");
  fs::create_symlink("../app/zentrova", base / "bin/zentrova");
  std::ofstream(base / "bin/libzentrova_desktop.so") << "planted";
  auto found = desktopModuleBeside(base / "bin/zentrova");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path(), fs::canonical(base / "app"));
}

}  // namespace
