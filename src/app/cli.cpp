/*
 * Turns the program's argument list into a CommandLine and picks the serve token from the command
 * line, a file or the environment. parseCommandLine reads the arguments left to right and stops at
 * the first error, --version or --help, so nothing after them is checked. Its result feeds
 * chooseServeToken, which only opens a file when no --token was given. usageText supplies the help
 * text for the help and error modes.
 */
#include "app/cli.hpp"

#include <charconv>
#include <fstream>

namespace zv::app {

std::string usageText() {
  return "Usage:\n"
         "  zentrova [--data-dir DIR]                 open the desktop window\n"
         "  zentrova serve [--host H] [--port P] [--token T | --token-file PATH] [--data-dir DIR]\n"
         "                                            serve the interface over HTTP\n"
         "  zentrova --version                        print the version\n"
         "  zentrova --help                           print this help\n"
         "\n"
         "The data directory can also be set with ZENTROVA_DATA_DIR, the serve token with\n"
         "ZENTROVA_TOKEN (unlike --token, neither a file nor the environment shows in the\n"
         "process list).\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  auto fail = [&](std::string message) {
    cl.mode = CommandLine::Mode::error;
    cl.error = std::move(message);
    return cl;
  };
  std::size_t i = 0;
  // serve is a mode only as the first argument; anywhere later it reaches the unknown-option
  // error.
  if (i < args.size() && args[i] == "serve") {
    cl.mode = CommandLine::Mode::serve;
    ++i;
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg;
    std::string value;
    bool hasInline = false;
    // An option may carry its value after '=' (--port=9000) or in the next argument; only
    // arguments starting with -- are split, so -h=x stays whole and is unknown.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasInline = true;
    }
    // Takes the next argument as the value whatever it looks like, so in --host --port the host
    // becomes "--port".
    auto takeValue = [&]() -> bool {
      if (hasInline) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // With an inline value (--version=1) these are not recognised and end as an unknown option.
    if (name == "--version" && !hasInline) {
      cl.mode = CommandLine::Mode::version;
      return cl;
    }
    if ((name == "--help" || name == "-h") && !hasInline) {
      cl.mode = CommandLine::Mode::help;
      return cl;
    }
    if (name == "--data-dir") {
      if (!takeValue() || value.empty()) return fail("--data-dir needs a directory");
      cl.dataDir = value;
    } else if (cl.mode == CommandLine::Mode::serve && name == "--host") {
      if (!takeValue() || value.empty()) return fail("--host needs an address");
      cl.host = value;
    } else if (cl.mode == CommandLine::Mode::serve && name == "--port") {
      if (!takeValue()) return fail("--port needs a number");
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole value must be digits: 80x stops at x and fails, 70000 is out of range, 0 passes.
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        return fail("--port must be a number from 0 to 65535");
      }
      cl.port = static_cast<std::uint16_t>(port);
    } else if (cl.mode == CommandLine::Mode::serve && name == "--token") {
      // The length is checked here, so chooseServeToken uses a command-line token as given,
      // untrimmed.
      if (!takeValue() || value.size() < 16) return fail("--token needs at least 16 characters");
      cl.token = value;
    } else if (cl.mode == CommandLine::Mode::serve && name == "--token-file") {
      if (!takeValue() || value.empty()) return fail("--token-file needs a file");
      cl.tokenFile = value;
    } else {
      return fail("unknown option: " + arg);
    }
  }
  // Repeated options overwrite earlier ones; only this pair conflicts.
  if (!cl.token.empty() && !cl.tokenFile.empty()) return fail("give either --token or --token-file, not both");
  return cl;
}

ServeToken chooseServeToken(const CommandLine& cl, const char* envToken) {
  constexpr std::size_t kMinLength = 16;
  if (!cl.token.empty()) return {cl.token, {}};
  std::string token;
  std::string source;
  if (!cl.tokenFile.empty()) {
    std::ifstream in(cl.tokenFile);
    // Only the first line is read; an empty file makes getline fail and gives this error.
    if (!in || !std::getline(in, token)) return {{}, "cannot read the token file " + cl.tokenFile};
    source = "the token file";
  } else if (envToken && *envToken) {
    token = envToken;
    source = "ZENTROVA_TOKEN";
  } else {
    return {};
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  // The length is checked after trimming, so trailing blanks cannot make up the 16 characters.
  if (token.size() < kMinLength) return {{}, source + " needs at least 16 characters"};
  return {token, {}};
}

}  // namespace zv::app
