#include "app/cli.hpp"

#include <gtest/gtest.h>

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
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--port", "80"},  // serve-only option without serve
      {"serve", "--port", "65536"},
      {"serve", "--port", "12ab"},
      {"serve", "--port"},
      {"serve", "--token", "short"},
      {"--data-dir"},
      {"serve", "extra"},
  };
  for (const auto& args : bad) {
    CommandLine cl = parseCommandLine(args);
    EXPECT_EQ(cl.mode, Mode::error) << testing::PrintToString(args);
    EXPECT_FALSE(cl.error.empty());
  }
}

}  // namespace
}  // namespace zv::app
