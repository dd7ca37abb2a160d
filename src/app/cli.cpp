#include "app/cli.hpp"

#include <charconv>

namespace zv::app {

std::string usageText() {
  return "Usage:\n"
         "  zentrova [--data-dir DIR]                 open the desktop window\n"
         "  zentrova serve [--host H] [--port P] [--token T] [--data-dir DIR]\n"
         "                                            serve the interface over HTTP\n"
         "  zentrova --version                        print the version\n"
         "  zentrova --help                           print this help\n"
         "\n"
         "The data directory can also be set with ZENTROVA_DATA_DIR.\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  auto fail = [&](std::string message) {
    cl.mode = CommandLine::Mode::error;
    cl.error = std::move(message);
    return cl;
  };
  std::size_t i = 0;
  if (i < args.size() && args[i] == "serve") {
    cl.mode = CommandLine::Mode::serve;
    ++i;
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg;
    std::string value;
    bool hasInline = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasInline = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasInline) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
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
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        return fail("--port must be a number from 0 to 65535");
      }
      cl.port = static_cast<std::uint16_t>(port);
    } else if (cl.mode == CommandLine::Mode::serve && name == "--token") {
      if (!takeValue() || value.size() < 16) return fail("--token needs at least 16 characters");
      cl.token = value;
    } else {
      return fail("unknown option: " + arg);
    }
  }
  return cl;
}

}  // namespace zv::app
