/*
 * Checks parseCommandLine against tables of accepted and refused argument lists. It then checks
 * chooseServeToken's choice among the --token option, a --token-file and an environment value
 * passed in as a string. Each table row carries its expected mode and fields, and SCOPED_TRACE or
 * streamed labels name the failing row.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zv::app {
namespace {

using Mode = CommandLine::Mode;

TEST(CommandLineTest, ParsesModesAndOptions) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string dataDir, host, token;
    std::uint16_t port;
  } cases[] = {
      {{}, Mode::desktop, "", "127.0.0.1", "", 8765},
      {{"--data-dir", "/d"}, Mode::desktop, "/d", "127.0.0.1", "", 8765},
      {{"--data-dir=/d"}, Mode::desktop, "/d", "127.0.0.1", "", 8765},
      {{"serve"}, Mode::serve, "", "127.0.0.1", "", 8765},
      {{"serve", "--host", "0.0.0.0", "--port", "0", "--token", "0123456789abcdef"},
       Mode::serve, "", "0.0.0.0", "0123456789abcdef", 0},
      {{"serve", "--port=9000", "--data-dir", "x"}, Mode::serve, "x", "127.0.0.1", "", 9000},
      {{"--version"}, Mode::version, "", "127.0.0.1", "", 8765},
      {{"serve", "--help"}, Mode::help, "", "127.0.0.1", "", 8765},
  };
  for (const auto& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(cl.mode, c.mode) << cl.error;
    EXPECT_EQ(cl.dataDir, c.dataDir);
    EXPECT_EQ(cl.host, c.host);
    EXPECT_EQ(cl.token, c.token);
    EXPECT_EQ(cl.port, c.port);
  }
}

TEST(CommandLineTest, RejectsBadInputWithAMessage) {
  // Every row must give Mode::error with a non-empty message. The rows cover unknown options,
  // serve-only options outside serve, ports past 65535 or not all digits, missing values, a token
  // as short as "short", both token sources at once, and a stray word.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--port", "80"},  // serve-only option without serve
      {"serve", "--port", "65536"},
      {"serve", "--port", "12ab"},
      {"serve", "--port"},
      {"serve", "--token", "short"},
      {"serve", "--token-file"},
      {"--token-file", "/t"},  // serve-only
      {"serve", "--token", "0123456789abcdef", "--token-file", "/t"},
      {"--data-dir"},
      {"serve", "extra"},
  };
  for (const auto& args : bad) {
    CommandLine cl = parseCommandLine(args);
    EXPECT_EQ(cl.mode, Mode::error) << testing::PrintToString(args);
    EXPECT_FALSE(cl.error.empty());
  }
}

TEST(CommandLineTest, ServeTokenFromOptionFileOrEnvironment) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("zv-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The trailing newline is not part of the expected token, so the file's content is trimmed.
  std::ofstream(dir / "good") << "from-the-file-0123456789\n";
  std::ofstream(dir / "short") << "tiny\n";
  std::ofstream(dir / "empty");
  auto serve = [](std::vector<std::string> extra) {
    extra.insert(extra.begin(), "serve");
    return parseCommandLine(extra);
  };
  // An option beats the environment, and so does a file. A missing file is an error even when the
  // environment holds a usable token, and so are a short or empty file and a short environment
  // value.
  struct Case {
    const char* what;
    CommandLine cl;
    const char* env;
    std::string token;
    bool error;
  } cases[] = {
      {"none", serve({}), nullptr, "", false},
      {"option", serve({"--token", "from-the-option-0123"}), "from-the-environment-01", "from-the-option-0123", false},
      {"file wins over the environment", serve({"--token-file", (dir / "good").string()}), "from-the-environment-01",
       "from-the-file-0123456789", false},
      {"environment", serve({}), "from-the-environment-01", "from-the-environment-01", false},
      {"short environment value", serve({}), "short", "", true},
      {"short file", serve({"--token-file", (dir / "short").string()}), nullptr, "", true},
      {"empty file", serve({"--token-file", (dir / "empty").string()}), nullptr, "", true},
      {"missing file", serve({"--token-file", (dir / "missing").string()}), "from-the-environment-01", "", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.cl.mode, Mode::serve) << c.what << ": " << c.cl.error;
    ServeToken t = chooseServeToken(c.cl, c.env);
    EXPECT_EQ(t.token, c.token) << c.what;
    EXPECT_EQ(!t.error.empty(), c.error) << c.what << ": " << t.error;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::app
