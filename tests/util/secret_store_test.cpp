/*
 * Exercises SecretStore against a fresh per-process temp directory that the fixture wipes before
 * and after each test. Sealed text must reveal through a second store built on the same directory,
 * the key file there must be mode 0600, and plain, malformed, altered or other-directory text must
 * reveal as nullopt.
 */
#include "util/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace zv {
namespace {

namespace fs = std::filesystem;

struct SecretStoreTest : ::testing::Test {
  // The pid in the name keeps concurrently running test processes from sharing one key directory.
  fs::path dir = fs::temp_directory_path() / ("zv-secret-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(dir); fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SecretStoreTest, RoundTripsAndSurvivesRestart) {
  std::string sealed;
  {
    SecretStore store(dir.string(), false);
    sealed = store.protect("sk-abc");
    EXPECT_TRUE(SecretStore::looksProtected(sealed));
    EXPECT_EQ(sealed.find("sk-abc"), std::string::npos);
    EXPECT_NE(store.protect("sk-abc"), sealed);  // fresh nonce each time
  }
  SecretStore again(dir.string(), false);
  EXPECT_EQ(again.reveal(sealed), "sk-abc");
  EXPECT_EQ(again.reveal(again.protect("")), "");
}

TEST_F(SecretStoreTest, KeyFileIsUserOnly) {
  SecretStore store(dir.string(), false);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(SecretStoreTest, RejectsForeignOrTamperedText) {
  SecretStore store(dir.string(), false);
  std::string sealed = store.protect("value");
  std::string tampered = sealed;
  // Swapping between 'A' and 'B' changes the character even when it already was 'A', so the text
  // always differs from the sealed original.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  fs::path other = dir / "other";
  fs::create_directories(other);
  SecretStore otherStore(other.string(), false);
  EXPECT_EQ(store.reveal("plain text"), std::nullopt);
  EXPECT_EQ(store.reveal("zvs1:!!!"), std::nullopt);
  EXPECT_EQ(store.reveal(tampered), std::nullopt);
  // A store over a different directory is expected to refuse text sealed by the first store.
  EXPECT_EQ(otherStore.reveal(sealed), std::nullopt);
}

}  // namespace
}  // namespace zv
