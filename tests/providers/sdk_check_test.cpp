// Runs the official-SDK replay of the recorded streams (tests/providers/sdk-check)
// when its packages are installed (`npm ci --ignore-scripts` there).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(SdkCheck, RecordedStreamsReadTheSameInOfficialSdks) {
  const char* env = std::getenv("ZV_SOURCE_DIR");
  std::string root = env && *env ? env : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
  std::filesystem::path dir = std::filesystem::path(root) / "tests/providers/sdk-check";
  if (!std::filesystem::exists(dir / "node_modules/openai") || std::system("node --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "SDK packages not installed; run `npm ci --ignore-scripts` in " << dir;
  std::string cmd = "cd '" + dir.string() + "' && node check.mjs";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "an official SDK read a recorded stream differently";
}
