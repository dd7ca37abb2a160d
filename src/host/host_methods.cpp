/*
 * Registers the host.* bridge methods and installs the system opener and open-file chooser hooks.
 * Methods that act on the machine check that desktop services exist and that the caller is the
 * desktop client; otherwise they answer with a failure carrying flags such as download, browse or
 * openInPage. Page-supplied paths pass through a LocalFiles or the user FileScope, each created
 * once per registration and shared by the handlers. Plain handlers return their answer, while
 * async ones answer through Reply when the desktop callback fires.
 */
#include "host/host_methods.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/file_chooser.hpp"
#include "app/system_opener.hpp"
#include "host/client_kind.hpp"
#include "host/file_scope.hpp"
#include "host/front_doors.hpp"
#include "host/host_files.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/percent_encode.hpp"
#include "util/result.hpp"

namespace zv::host {

namespace {

const log::Logger logger("Host");

std::string lowerScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

std::string fileUri(const std::filesystem::path& path) {
  return "file://" + percentEncode(path.generic_string(), true);
}

std::optional<std::string> decodeBase64(const std::string& text) {
  // The buffer holds at least three bytes per four input characters, plus slack. Spaces, tabs and
  // line breaks in the input are skipped, the standard alphabet is used, and the result is trimmed
  // to the decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Opens a file of the user's scope with its default application, for the desktop window only.
void openFileFor(const DesktopServices* desktop, const FileScope& scope, ClientId client, const std::string& path,
                 std::function<void(std::string error)> done) {
  if (!desktop || !isDesktopClient(client)) {
    done("files can only be opened in the desktop window");
    return;
  }
  auto real = scope.resolve(path);
  if (!real) {
    done(std::string(kOutsideScope));
    return;
  }
  std::error_code ec;
  // resolve accepts paths whose tail does not exist, so existence is checked separately before
  // anything is opened.
  if (!std::filesystem::exists(*real, ec)) {
    done("file not found: " + path);
    return;
  }
  // The handler receives a file URI built from the canonical path, not the text the page sent.
  desktop->openUri(fileUri(*real), [done = std::move(done)](std::string error) {
    if (!error.empty()) logger.warn("cannot open file:", error);
    done(std::move(error));
  });
}

int requireSize(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_number()) throw InvalidParams(std::string("`") + name + "` must be a number");
  double value = it->get<double>();
  // The negated range test also refuses NaN.
  if (!(value >= kMinWindowSize && value <= kMaxWindowSize)) {
    throw InvalidParams(std::string("`") + name + "` must be between " + std::to_string(kMinWindowSize) + " and " +
                        std::to_string(kMaxWindowSize));
  }
  // The value is rounded half up, so 640.5 becomes 641.
  return static_cast<int>(value + 0.5);
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

}  // namespace

Json listFolders(const std::string& requested) {
  namespace fs = std::filesystem;
  std::string home = homeFolder();
  // An empty request lists the home folder.
  fs::path given{requested.empty() ? home : requested};
  if (!given.is_absolute()) return Failure("the folder must be an absolute path");
  std::error_code ec;
  // canonical requires the folder to exist, so a missing folder fails here.
  fs::path real = fs::canonical(given, ec);
  if (ec || !fs::is_directory(real, ec)) return Failure("folder not found: " + given.string());
  std::vector<std::pair<std::string, std::string>> folders;  // sort key, name
  fs::directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Failure("cannot read folder: " + real.string() + ": " + ec.message());
  // An iteration error ends the loop, and the folders gathered so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Dot entries are hidden from the list.
    if (name.empty() || name[0] == '.') continue;
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    folders.emplace_back(std::move(key), std::move(name));
  }
  // Sorting uses the lowercased key, then the original name. "b", "A", "a" give the pairs (a,A),
  // (a,a), (b,b), listed as A, a, b.
  std::sort(folders.begin(), folders.end());
  Json list = Json::array();
  for (const auto& [key, name] : folders) list.push_back(Json{{"name", name}, {"path", (real / name).string()}});
  // At the filesystem root the parent is null.
  Json parent = real.has_parent_path() && real != real.root_path() ? Json(real.parent_path().string()) : Json();
  return success({{"path", real.string()}, {"parent", parent}, {"home", home}, {"folders", list}});
}

bool openerAllows(std::string_view url) {
  std::string scheme = lowerScheme(url);
  if (scheme == "http" || scheme == "https") return url.size() > scheme.size() + 3 && url.substr(scheme.size(), 3) == "://";
  // Something must follow the colon, so "tel:" is refused.
  return (scheme == "mailto" || scheme == "tel") && url.size() > scheme.size() + 1;
}

void registerHostMethods(Rpc& rpc, const Paths& paths, const DesktopServices* desktop) {
  // Shared pointers keep these alive inside each handler after registration returns.
  auto localFiles = std::make_shared<LocalFiles>(paths);
  auto userScope = std::make_shared<FileScope>(userFileScope(paths));

  rpc.add("host.localFileUrl", [localFiles](const Json& params, const CallContext&) -> Json {
    std::string path = requireText(params, "path");
    auto url = localFiles->urlFor(path);
    // The same refusal covers paths outside data and temp and paths that are not served.
    if (!url) return Failure(std::string(kOutsideScope));
    return success({{"url", *url}});
  });

  rpc.addAsync("host.openUrl", [desktop](const Json& params, Reply reply, const CallContext& ctx) {
    std::string url = requireText(params, "url");
    // The scheme is checked first, so a browser client with a refused scheme gets the scheme
    // error, not openInPage.
    if (!openerAllows(url)) {
      reply.ok(Failure("only http, https, mailto and tel addresses can be opened"));
      return;
    }
    if (!desktop || !isDesktopClient(ctx.client)) {
      // A browser tab opens links itself; opening them on the server's screen would be wrong.
      reply.ok(Failure("open the address in the browser", "", {{"openInPage", true}}));
      return;
    }
    desktop->openUri(url, [reply](std::string error) {
      if (!error.empty()) logger.warn("cannot open address:", error);
      reply.ok(error.empty() ? success() : Json(Failure(error)));
    });
  });

  rpc.addAsync("host.openPath", [desktop, userScope](const Json& params, Reply reply, const CallContext& ctx) {
    std::string path = requireText(params, "path");
    openFileFor(desktop, *userScope, ctx.client, path, [reply](std::string error) {
      reply.ok(error.empty() ? success() : Json(Failure(error)));
    });
  });

  rpc.addAsync("host.saveFile", [desktop, userScope](const Json& params, Reply reply, const CallContext& ctx) {
    if (!desktop || !isDesktopClient(ctx.client)) {
      reply.ok(Failure::withoutText({{"download", true}}));
      return;
    }
    SaveRequest request;
    // suggestedName is optional but must be text when present.
    request.suggestedName = params.contains("suggestedName") ? requireText(params, "suggestedName") : "";
    if (auto f = params.find("filters"); f != params.end() && f->is_array()) {
      for (const auto& filter : *f) {
        if (!filter.is_object()) throw InvalidParams("`filters` must be a list of { name, extensions }");
        std::vector<std::string> extensions;
        // A missing name becomes "", and non-string extensions are skipped.
        for (const auto& ext : filter.value("extensions", Json::array())) {
          if (ext.is_string()) extensions.push_back(ext.get<std::string>());
        }
        request.filters.emplace_back(filter.value("name", ""), std::move(extensions));
      }
    }
    // The bytes are shared so the chooser callback can keep them until the user picks a path.
    auto bytes = std::make_shared<std::string>();
    // When both are given, text wins over base64.
    if (params.contains("text")) {
      *bytes = requireText(params, "text");
    } else if (params.contains("base64")) {
      auto decoded = decodeBase64(requireText(params, "base64"));
      if (!decoded) throw InvalidParams("`base64` is not valid base64");
      *bytes = std::move(*decoded);
    } else {
      throw InvalidParams("`text` or `base64` is required");
    }
    // The chosen path is still written through the user scope, so a pick outside it is refused
    // with kOutsideScope.
    desktop->chooseSavePath(std::move(request), [reply, bytes, userScope](std::optional<std::string> path) {
      if (!path) {
        reply.ok(Failure::withoutText({{"cancelled", true}}));
        return;
      }
      auto written = writeFile(*userScope, *path, *bytes);
      if (!written.ok()) {
        logger.warn("save failed:", written.error);
        reply.ok(Failure(written.error));
        return;
      }
      reply.ok(success({{"path", *path}}));
    });
  });

  rpc.addAsync("host.window.setSize", [desktop](const Json& params, Reply reply, const CallContext& ctx) {
    if (!params.is_object()) throw InvalidParams("params must be an object");
    // Sizes are checked before the desktop test, so bad params raise InvalidParams for any client.
    int width = requireSize(params, "width");
    int height = requireSize(params, "height");
    if (!desktop || !desktop->setWindowSize || !isDesktopClient(ctx.client)) {
      reply.ok(Failure("a browser tab cannot be resized"));
      return;
    }
    desktop->setWindowSize(width, height, [reply](std::string error) {
      if (!error.empty()) logger.warn("cannot resize the window:", error);
      reply.ok(error.empty() ? success() : Json(Failure(error)));
    });
  });

  if (desktop) {
    // Each registration replaces the hooks. Without desktop services both are cleared with empty
    // functions.
    app::setSystemOpener(
        [desktop, userScope](ClientId client, std::string path, std::function<void(std::string)> done) {
          openFileFor(desktop, *userScope, client, path, std::move(done));
        },
        [](ClientId client) { return isDesktopClient(client); });
  } else {
    app::setSystemOpener({}, {});
  }
  if (desktop && desktop->chooseOpenFile) {
    app::setOpenFileChooser(
        [desktop](ClientId, app::OpenFileRequest request, std::function<void(std::optional<std::string>)> done) {
          desktop->chooseOpenFile(std::move(request), std::move(done));
        },
        [](ClientId client) { return isDesktopClient(client); });
  } else {
    app::setOpenFileChooser({}, {});
  }

  rpc.addAsync("host.chooseFolder", [desktop](const Json& params, Reply reply, const CallContext& ctx) {
    if (!desktop || !desktop->chooseFolder || !isDesktopClient(ctx.client)) {
      // A browser tab browses with host.listFolders instead.
      reply.ok(Failure::withoutText({{"browse", true}, {"home", homeFolder()}}));
      return;
    }
    // The title is optional but must be text when given.
    std::string title = params.is_object() && params.contains("title") ? requireText(params, "title") : "";
    desktop->chooseFolder(std::move(title), [reply](std::optional<std::string> path) {
      if (!path) {
        reply.ok(Failure::withoutText({{"cancelled", true}}));
        return;
      }
      reply.ok(success({{"path", *path}}));
    });
  });

  rpc.add("host.listFolders", [](const Json& params, const CallContext&) -> Json {
    // Without a path, listFolders starts at home.
    std::string path = params.is_object() && params.contains("path") ? requireText(params, "path") : "";
    return listFolders(path);
  });

  rpc.add("host.window.getState", [desktop](const Json&, const CallContext& ctx) -> Json {
    if (!desktop || !isDesktopClient(ctx.client)) return Failure("the window state belongs to the browser");
    Json state = desktop->windowState();
    // success is set on top of the window state, replacing any success key it carried.
    state["success"] = true;
    return state;
  });
}

}  // namespace zv::host
