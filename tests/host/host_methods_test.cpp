// The host.* bridge methods as a browser tab (serve mode) and as the desktop page see them.
#include "host/host_methods.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/system_opener.hpp"
#include "app/file_chooser.hpp"
#include "host/client_kind.hpp"
#include "host/front_doors.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Json;

class HostMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name gives each concurrently running test process its own directory,
    // and TearDown removes the whole tree.
    base = fs::temp_directory_path() / ("zv-methods-" + std::to_string(::getpid()));
    fs::create_directories(base / "data/images");
    fs::create_directories(base / "temp");
    std::ofstream(base / "data/images/a.png") << "png";
    // Paths is built from a data, a temp and a logs path under base, in that order; the logs
    // folder is never created here.
    paths = zv::host::Paths{(base / "data").string(), (base / "temp").string(), (base / "data/logs").string()};
  }
  void TearDown() override {
    // Drops the kind recorded for the fixture's client. This also runs when no call was made and
    // client is still 0.
    zv::host::forgetClient(client);
    fs::remove_all(base);
  }

  // Calls `method` as a client of the given kind and returns the result record.
  Json call(zv::Rpc& rpc, const std::string& method, const Json& params) {
    // Only the first call connects and tags the client with `kind`. A test that changes `kind`
    // must forget the client and reset it to 0, or the old kind stays in force.
    if (client == 0) {
      // call reads `answer` as soon as handleMessage returns, so it relies on the reply being sent
      // before then; otherwise it would return the previous answer.
      client = rpc.connect([this](std::string frame) { answer = Json::parse(frame); });
      zv::host::setClientKind(client, kind);
    }
    // Every request uses id 1; that is enough because call waits for one reply at a time.
    rpc.handleMessage(client, zv::dumpJson({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    // A result is returned bare, but an error reply comes back as the whole frame, which is why
    // invalid-params checks read ["error"]["code"].
    return answer.contains("result") ? answer["result"] : answer;
  }

  fs::path base;
  zv::host::Paths paths;
  zv::ClientId client = 0;
  Json answer;
  // Tests that need the desktop page set this before their first call.
  zv::host::ClientKind kind = zv::host::ClientKind::browser;
};

// With no DesktopServices (nullptr) and a browser client, each method answers with what the page
// should do itself instead of acting natively.
TEST_F(HostMethodsTest, BrowserTabsGetWhatAPageShouldDoItself) {
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, nullptr);

  auto url = call(rpc, "host.localFileUrl", {{"path", (base / "data/images/a.png").string()}});
  EXPECT_EQ(url["success"], true);
  // The URL is the path relative to the scope under /local-file/: base/data/images/a.png becomes
  // /local-file/data/images/a.png.
  EXPECT_EQ(url["url"], "/local-file/data/images/a.png");

  auto outside = call(rpc, "host.localFileUrl", {{"path", "/etc/passwd"}});
  EXPECT_EQ(outside["success"], false);

  auto save = call(rpc, "host.saveFile", {{"suggestedName", "chat.md"}, {"text", "# hi"}});
  // The whole record is compared: no path, just download true, telling the tab to offer the text
  // as a download.
  EXPECT_EQ(save, (Json{{"success", false}, {"download", true}}));

  auto open = call(rpc, "host.openUrl", {{"url", "https://example.com"}});
  EXPECT_EQ(open["success"], false);
  // An allowed scheme is not opened by the host, but openInPage true lets the tab open it itself.
  EXPECT_EQ(open["openInPage"], true);

  auto badScheme = call(rpc, "host.openUrl", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(badScheme["success"], false);
  // A file: URL gets no fallback either: openInPage is absent, not merely false.
  EXPECT_FALSE(badScheme.contains("openInPage"));

  EXPECT_EQ(call(rpc, "host.openPath", {{"path", (base / "data/images/a.png").string()}})["success"], false);
  EXPECT_EQ(call(rpc, "host.window.getState", Json::object())["success"], false);

  auto missing = call(rpc, "host.localFileUrl", Json::object());
  // -32602 is JSON-RPC "invalid params": the required path is missing.
  EXPECT_EQ(missing["error"]["code"], -32602);
}

// Fake native pieces: openUri records every URI and reports success by calling done with an empty
// error, and chooseSavePath checks the request and answers with whatever `chosen` holds at call
// time.
TEST_F(HostMethodsTest, DesktopPageUsesTheNativePieces) {
  kind = zv::host::ClientKind::desktop;
  std::vector<std::string> opened;
  std::optional<std::string> chosen;
  zv::host::DesktopServices desktop;
  desktop.openUri = [&](std::string uri, std::function<void(std::string)> done) {
    opened.push_back(uri);
    done("");
  };
  desktop.chooseSavePath = [&](zv::host::SaveRequest request, std::function<void(std::optional<std::string>)> done) {
    EXPECT_EQ(request.suggestedName, "export.json");
    ASSERT_EQ(request.filters.size(), 1u);
    // The params' filter list arrives as pairs of a name and its extensions; only the extensions
    // of the single filter are checked.
    EXPECT_EQ(request.filters[0].second, std::vector<std::string>{"json"});
    done(chosen);
  };
  desktop.windowState = [] { return Json{{"fullscreen", false}, {"width", 1200}, {"height", 800}}; };
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, &desktop);

  EXPECT_EQ(call(rpc, "host.openUrl", {{"url", "mailto:a@example.com"}})["success"], true);
  // The javascript: URL never reaches openUri, which is why `opened` ends with exactly two
  // entries.
  EXPECT_EQ(call(rpc, "host.openUrl", {{"url", "javascript:alert(1)"}})["success"], false);
  EXPECT_EQ(call(rpc, "host.openPath", {{"path", (base / "data/images/a.png").string()}})["success"], true);
  // A path outside the scope is refused before openUri, just as in a tab.
  EXPECT_EQ(call(rpc, "host.openPath", {{"path", "/etc/passwd"}})["success"], false);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "mailto:a@example.com");
  EXPECT_EQ(opened[1], "file://" + fs::canonical(base / "data/images/a.png").string());

  Json saveParams{{"suggestedName", "export.json"}, {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}, {"base64", "eyJhIjoxfQ=="}};
  chosen = std::nullopt;
  // nullopt from the dialog means the user cancelled: success false, cancelled true, and nothing
  // is written.
  EXPECT_EQ(call(rpc, "host.saveFile", saveParams), (Json{{"success", false}, {"cancelled", true}}));

  chosen = (base / "data/export.json").string();
  auto saved = call(rpc, "host.saveFile", saveParams);
  EXPECT_EQ(saved["success"], true);
  std::ifstream in(base / "data/export.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the decoded bytes of the base64 parameter, not the base64 text.
  EXPECT_EQ(content, "{\"a\":1}");

  chosen = "/proc/zentrova-not-allowed.json";  // outside the file scope
  // A path picked in the dialog still goes through the scope check, so a location outside data and
  // temp is refused.
  EXPECT_EQ(call(rpc, "host.saveFile", saveParams)["success"], false);

  auto state = call(rpc, "host.window.getState", Json::object());
  EXPECT_EQ(state["success"], true);
  // The window state's fields are merged into the result record next to success.
  EXPECT_EQ(state["width"], 1200);
}

// Resizing: a browser tab cannot be resized; the desktop window gets the logical size.
TEST_F(HostMethodsTest, WindowSetSize) {
  // In serve mode a tab gets a plain error string, not a JSON-RPC error object.
  zv::Rpc serve;
  zv::host::registerHostMethods(serve, paths, nullptr);
  auto tab = call(serve, "host.window.setSize", {{"width", 768}, {"height", 600}});
  EXPECT_EQ(tab["success"], false);
  EXPECT_EQ(tab["error"], "a browser tab cannot be resized");

  kind = zv::host::ClientKind::desktop;
  // A new client is needed for the desktop kind, because call tags a client only when it connects.
  zv::host::forgetClient(client);
  client = 0;
  std::vector<std::pair<int, int>> sizes;
  std::string refuse;
  zv::host::DesktopServices desktop;
  // Records each size and answers with `refuse`; an empty string counts as success.
  desktop.setWindowSize = [&](int w, int h, std::function<void(std::string)> done) {
    sizes.emplace_back(w, h);
    done(refuse);
  };
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, &desktop);
  // 599.6 reaches the window as 600, as `sizes` shows, so fractional sizes are rounded rather than
  // cut off.
  EXPECT_EQ(call(rpc, "host.window.setSize", {{"width", 768}, {"height", 599.6}})["success"], true);
  refuse = "the window is closed";
  // A non-empty answer from setWindowSize becomes the error text of the reply.
  EXPECT_EQ(call(rpc, "host.window.setSize", {{"width", 1024}, {"height", 700}})["error"], "the window is closed");
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{768, 600}, {1024, 700}}));

  // Bad sizes never reach the window.
  for (const Json& bad : {Json{{"width", "768"}, {"height", 600}}, Json{{"width", 768}}, Json{{"width", 0}, {"height", 600}},
                          Json{{"width", 768}, {"height", -5}}, Json{{"width", 1e9}, {"height", 600}}}) {
    // String width, missing height, zero, negative and 1e9 are each rejected as invalid params
    // before setWindowSize is called.
    EXPECT_EQ(call(rpc, "host.window.setSize", bad)["error"]["code"], -32602) << bad.dump();
  }
  EXPECT_EQ(sizes.size(), 2u);
}

// The desktop window is the core's system opener, for its own page and files in scope only.
TEST_F(HostMethodsTest, DesktopBecomesTheSystemOpener) {
  std::vector<std::string> opened;
  zv::host::DesktopServices desktop;
  desktop.openUri = [&](std::string uri, std::function<void(std::string)> done) {
    opened.push_back(uri);
    done("");
  };
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, &desktop);
  // These clients are connected directly with no-op senders and tagged by hand, because the
  // app-level opener is called with a client id rather than through call.
  zv::ClientId page = rpc.connect([](std::string) {});
  zv::ClientId tab = rpc.connect([](std::string) {});
  zv::host::setClientKind(page, zv::host::ClientKind::desktop);
  zv::host::setClientKind(tab, zv::host::ClientKind::browser);

  // Whether the opener is available depends both on the client's kind and on the DesktopServices
  // passed to the latest registration.
  EXPECT_TRUE(zv::app::systemOpenerAvailable(page));
  EXPECT_FALSE(zv::app::systemOpenerAvailable(tab));
  std::vector<std::string> errors;
  auto record = [&](std::string e) { errors.push_back(e); };
  // Each open reports through `record` exactly once, with an empty string on success.
  zv::app::openWithSystem(page, (base / "data/images/a.png").string(), record);
  zv::app::openWithSystem(page, "/etc/passwd", record);
  // The tab is refused with a fixed message and openUri is not called, so `opened` holds only the
  // in-scope file.
  zv::app::openWithSystem(tab, (base / "data/images/a.png").string(), record);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "");
  EXPECT_NE(errors[1], "");
  EXPECT_EQ(errors[2], "files can only be opened in the desktop window");
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + fs::canonical(base / "data/images/a.png").string()});

  zv::Rpc serve;
  // The opener is shared state that each registerHostMethods call replaces, so registering without
  // desktop services removes it even for the desktop page.
  zv::host::registerHostMethods(serve, paths, nullptr);  // serve mode empties the slot
  EXPECT_FALSE(zv::app::systemOpenerAvailable(page));
  // These clients were not made through call, so TearDown would not forget them.
  zv::host::forgetClient(page);
  zv::host::forgetClient(tab);
}

}  // namespace

// Choosing a knowledge folder: the desktop window's dialog, or the folder browser of a tab.
TEST_F(HostMethodsTest, FolderChoiceAndFolderBrowser) {
  // The folder browser's fixture: two folders whose names differ in case, a nested folder, a
  // hidden folder, a file and a symlink to a folder.
  fs::create_directories(base / "pick/beta");
  fs::create_directories(base / "pick/Alpha/inner");
  fs::create_directories(base / "pick/.hidden");
  std::ofstream(base / "pick/notes.txt") << "never listed";
  fs::create_directory_symlink(base / "pick/beta", base / "pick/gamma-link");
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, nullptr);

  // Without a native dialog, browse true tells the tab to offer its own folder browser through
  // host.listFolders.
  auto choice = call(rpc, "host.chooseFolder", {{"title", "Choose"}});
  EXPECT_EQ(choice["success"], false);
  EXPECT_EQ(choice["browse"], true);

  const std::string pick = fs::canonical(base / "pick").string();
  // The path with ".." is resolved, so the listing is for the canonical pick folder and its
  // parent.
  auto listing = call(rpc, "host.listFolders", {{"path", (base / "pick/Alpha/..").string()}});
  ASSERT_EQ(listing["success"], true) << listing;
  EXPECT_EQ(listing["path"], pick);
  EXPECT_EQ(listing["parent"], fs::path(pick).parent_path().string());
  std::vector<std::string> names;
  for (const auto& f : listing["folders"]) names.push_back(f["name"]);
  // The symlink to a folder is listed as a folder under the link's own name.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma-link"}));  // no files, no hidden folders
  EXPECT_EQ(listing["folders"][0]["path"], pick + "/Alpha");
  EXPECT_EQ(listing.dump().find("notes.txt"), std::string::npos);

  // The root has no parent, which is reported as null.
  EXPECT_EQ(call(rpc, "host.listFolders", {{"path", "/"}})["parent"], nullptr);
  // With no path the listing starts at the canonical HOME folder.
  EXPECT_EQ(call(rpc, "host.listFolders", Json::object())["path"], fs::canonical(std::getenv("HOME")).string());
  // A relative path, a file and a missing folder are all refused.
  EXPECT_EQ(call(rpc, "host.listFolders", {{"path", "relative"}})["success"], false);
  EXPECT_EQ(call(rpc, "host.listFolders", {{"path", (base / "pick/notes.txt").string()}})["success"], false);
  EXPECT_EQ(call(rpc, "host.listFolders", {{"path", (base / "missing").string()}})["success"], false);

  // The desktop window opens its dialog.
  kind = zv::host::ClientKind::desktop;
  // Same switch to a fresh desktop client as in WindowSetSize.
  zv::host::forgetClient(client);
  client = 0;
  zv::host::DesktopServices desktop;
  std::optional<std::string> chosen = pick;
  desktop.chooseFolder = [&](std::string title, std::function<void(std::optional<std::string>)> done) {
    EXPECT_EQ(title, "Choose");
    done(chosen);
  };
  zv::Rpc desktopRpc;
  zv::host::registerHostMethods(desktopRpc, paths, &desktop);
  // The dialog's path comes back unchanged.
  EXPECT_EQ(call(desktopRpc, "host.chooseFolder", {{"title", "Choose"}}), (Json{{"success", true}, {"path", pick}}));
  chosen = std::nullopt;
  EXPECT_EQ(call(desktopRpc, "host.chooseFolder", {{"title", "Choose"}}), (Json{{"success", false}, {"cancelled", true}}));
}

TEST_F(HostMethodsTest, TheWindowsOpenDialogServesTheCoreForTheWindowOnly) {
  zv::host::DesktopServices desktop;
  std::vector<zv::app::OpenFileRequest> asked;
  // Records each request and always answers with the same fixed path.
  desktop.chooseOpenFile = [&](zv::app::OpenFileRequest request, std::function<void(std::optional<std::string>)> done) {
    asked.push_back(request);
    done("/home/user/export.zip");
  };
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, &desktop);
  zv::ClientId window = rpc.connect([](std::string) {});
  zv::ClientId tab = rpc.connect([](std::string) {});
  zv::host::setClientKind(window, zv::host::ClientKind::desktop);
  zv::host::setClientKind(tab, zv::host::ClientKind::browser);

  EXPECT_TRUE(zv::app::openFileChooserAvailable(window));
  EXPECT_FALSE(zv::app::openFileChooserAvailable(tab));
  std::vector<std::optional<std::string>> answers;
  // The request is a title plus a list of filters, each a name with its extensions.
  zv::app::chooseOpenFile(window, {"Import", {{"Exports", {"json", "zip"}}}}, [&](auto path) { answers.push_back(path); });
  // The tab's callback gets nullopt without the native dialog being asked.
  zv::app::chooseOpenFile(tab, {"Import", {}}, [&](auto path) { answers.push_back(path); });
  ASSERT_EQ(asked.size(), 1u);  // a browser tab never opens the window's dialog
  EXPECT_EQ(asked[0].title, "Import");
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"/home/user/export.zip", std::nullopt}));

  zv::Rpc serve;
  // Registering without desktop services also removes the open-file dialog.
  zv::host::registerHostMethods(serve, paths, nullptr);  // serve mode: no dialog at all
  EXPECT_FALSE(zv::app::openFileChooserAvailable(window));
  zv::host::forgetClient(window);
  zv::host::forgetClient(tab);
}
