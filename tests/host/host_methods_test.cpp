// The host.* bridge methods as a browser tab (serve mode) and as the desktop page see them.
#include "host/host_methods.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/client_kind.hpp"
#include "host/front_doors.hpp"

namespace {

namespace fs = std::filesystem;
using zv::Json;

class HostMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("zv-methods-" + std::to_string(::getpid()));
    fs::create_directories(base / "data/images");
    fs::create_directories(base / "temp");
    std::ofstream(base / "data/images/a.png") << "png";
    paths = zv::host::Paths{(base / "data").string(), (base / "temp").string(), (base / "data/logs").string()};
  }
  void TearDown() override {
    zv::host::forgetClient(client);
    fs::remove_all(base);
  }

  // Calls `method` as a client of the given kind and returns the result record.
  Json call(zv::Rpc& rpc, const std::string& method, const Json& params) {
    if (client == 0) {
      client = rpc.connect([this](std::string frame) { answer = Json::parse(frame); });
      zv::host::setClientKind(client, kind);
    }
    rpc.handleMessage(client, zv::dumpJson({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    return answer.contains("result") ? answer["result"] : answer;
  }

  fs::path base;
  zv::host::Paths paths;
  zv::ClientId client = 0;
  Json answer;
  zv::host::ClientKind kind = zv::host::ClientKind::browser;
};

TEST_F(HostMethodsTest, BrowserTabsGetWhatAPageShouldDoItself) {
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, nullptr);

  auto url = call(rpc, "host.localFileUrl", {{"path", (base / "data/images/a.png").string()}});
  EXPECT_EQ(url["success"], true);
  EXPECT_EQ(url["url"], "/local-file/data/images/a.png");

  auto outside = call(rpc, "host.localFileUrl", {{"path", "/etc/passwd"}});
  EXPECT_EQ(outside["success"], false);

  auto save = call(rpc, "host.saveFile", {{"suggestedName", "chat.md"}, {"text", "# hi"}});
  EXPECT_EQ(save, (Json{{"success", false}, {"download", true}}));

  auto open = call(rpc, "host.openUrl", {{"url", "https://example.com"}});
  EXPECT_EQ(open["success"], false);
  EXPECT_EQ(open["openInPage"], true);

  auto badScheme = call(rpc, "host.openUrl", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(badScheme["success"], false);
  EXPECT_FALSE(badScheme.contains("openInPage"));

  EXPECT_EQ(call(rpc, "host.openPath", {{"path", (base / "data/images/a.png").string()}})["success"], false);
  EXPECT_EQ(call(rpc, "host.window.getState", Json::object())["success"], false);

  auto missing = call(rpc, "host.localFileUrl", Json::object());
  EXPECT_EQ(missing["error"]["code"], -32602);
}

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
    EXPECT_EQ(request.filters[0].second, std::vector<std::string>{"json"});
    done(chosen);
  };
  desktop.windowState = [] { return Json{{"fullscreen", false}, {"width", 1200}, {"height", 800}}; };
  zv::Rpc rpc;
  zv::host::registerHostMethods(rpc, paths, &desktop);

  EXPECT_EQ(call(rpc, "host.openUrl", {{"url", "mailto:a@example.com"}})["success"], true);
  EXPECT_EQ(call(rpc, "host.openUrl", {{"url", "javascript:alert(1)"}})["success"], false);
  EXPECT_EQ(call(rpc, "host.openPath", {{"path", (base / "data/images/a.png").string()}})["success"], true);
  EXPECT_EQ(call(rpc, "host.openPath", {{"path", "/etc/passwd"}})["success"], false);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "mailto:a@example.com");
  EXPECT_EQ(opened[1], "file://" + fs::canonical(base / "data/images/a.png").string());

  Json saveParams{{"suggestedName", "export.json"}, {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}, {"base64", "eyJhIjoxfQ=="}};
  chosen = std::nullopt;
  EXPECT_EQ(call(rpc, "host.saveFile", saveParams), (Json{{"success", false}, {"cancelled", true}}));

  chosen = (base / "data/export.json").string();
  auto saved = call(rpc, "host.saveFile", saveParams);
  EXPECT_EQ(saved["success"], true);
  std::ifstream in(base / "data/export.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"a\":1}");

  chosen = "/proc/zentrova-not-allowed.json";  // outside the file scope
  EXPECT_EQ(call(rpc, "host.saveFile", saveParams)["success"], false);

  auto state = call(rpc, "host.window.getState", Json::object());
  EXPECT_EQ(state["success"], true);
  EXPECT_EQ(state["width"], 1200);
}

}  // namespace
