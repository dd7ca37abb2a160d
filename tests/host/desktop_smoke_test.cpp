// The real window under a display (run with xvfb-run -a): it opens, the page mounts, a
// bridge call from the page answers, and a screenshot is kept as a test artefact.
// Skipped when no display is available.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/desktop_window.hpp"
#include "host/front_doors.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace {

namespace fs = std::filesystem;

// Waits in the page until the interface has put something into #app.
constexpr const char* kWaitForMount = R"JS(
  for (let i = 0; i < 200; i++) {
    const app = document.getElementById('app');
    if (app && app.childNodes.length > 0) return { title: document.title, app: app.textContent.slice(0, 80) };
    await new Promise(r => setTimeout(r, 50));
  }
  throw new Error('the interface did not mount');
)JS";

// Calls the test method over the real channel and waits for the answer frame, passing
// other frames on to the interface's own receiver.
constexpr const char* kBridgeCall = R"JS(
  const previous = window.__zentrovaReceive;
  return await new Promise((resolve, reject) => {
    window.__zentrovaReceive = (text) => {
      const frame = JSON.parse(text);
      if (frame.id === 'smoke-1') { window.__zentrovaReceive = previous; resolve(frame); }
      else if (previous) previous(text);
    };
    window.webkit.messageHandlers.zentrova.postMessage(JSON.stringify(
      { jsonrpc: '2.0', id: 'smoke-1', method: 'test.ping', params: { text: '</script>"\u2028' } }));
    setTimeout(() => reject(new Error('no answer from the bridge')), 5000);
  });
)JS";

// An inline script must not run: the policy allows only the app's own files.
constexpr const char* kInlineScriptBlocked = R"JS(
  window.__inlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true';
  document.head.appendChild(s);
  await new Promise(r => setTimeout(r, 100));
  return window.__inlineRan;
)JS";

// A stored file loads through the app scheme; one outside the data folder does not.
constexpr const char* kLocalFiles = R"JS(
  const inside = await fetch('/local-file/data/images/a%20b.txt').then(r => r.text());
  let outside = 'loaded';
  try { await fetch('/local-file/data/..%2F..%2Fetc%2Fpasswd').then(r => r.text()); } catch (e) { outside = 'refused'; }
  return { inside, outside };
)JS";

// The page asks for a window size in logical pixels; the view then has that size.
constexpr const char* kResize = R"JS(
  const previous = window.__zentrovaReceive;
  const answer = await new Promise((resolve, reject) => {
    window.__zentrovaReceive = (text) => {
      const frame = JSON.parse(text);
      if (frame.id === 'smoke-resize') { window.__zentrovaReceive = previous; resolve(frame); }
      else if (previous) previous(text);
    };
    window.webkit.messageHandlers.zentrova.postMessage(JSON.stringify(
      { jsonrpc: '2.0', id: 'smoke-resize', method: 'host.window.setSize', params: { width: 900, height: 640 } }));
    setTimeout(() => reject(new Error('no answer from the bridge')), 5000);
  });
  for (let i = 0; i < 100 && (window.innerWidth !== 900 || window.innerHeight !== 640); i++)
    await new Promise(r => setTimeout(r, 50));
  return { success: answer.result.success, width: window.innerWidth, height: window.innerHeight };
)JS";

struct Outcome {
  std::string mount, bridge, inlineRan, files, resize;
  bool mountOk = false, bridgeOk = false, inlineOk = false, filesOk = false, resizeOk = false, snapshotOk = false;
};

TEST(DesktopSmoke, WindowOpensMountsAndAnswersABridgeCall) {
  if (!zv::host::displayAvailable()) GTEST_SKIP() << "no display; run under xvfb-run -a";

  fs::path base = fs::temp_directory_path() / ("zv-desktop-" + std::to_string(::getpid()));
  fs::create_directories(base / "data/images");
  std::ofstream(base / "data/images/a b.txt") << "stored";
  fs::create_directories(base / "temp");
  const char* artefacts = std::getenv("ZV_ARTEFACTS_DIR");
  fs::path shotDir = artefacts ? fs::path(artefacts) : fs::current_path() / "test-artefacts";
  fs::create_directories(shotDir);
  fs::path shot = shotDir / "desktop-smoke.png";
  fs::remove(shot);

  zv::Loop loop;
  zv::Rpc rpc;
  rpc.add("test.ping", [](const zv::Json& params, const zv::CallContext&) {
    return zv::Json{{"success", true}, {"echo", params}};
  });
  zv::host::Paths paths{(base / "data").string(), (base / "temp").string(), (base / "data/logs").string()};

  Outcome out;
  zv::host::DesktopOptions options;
  options.onFirstLoad = [&](zv::host::DesktopProbe& probe) {
    probe.callJavascript(kWaitForMount, [&](bool ok, std::string result) {
      out.mountOk = ok;
      out.mount = result;
      probe.callJavascript(kBridgeCall, [&](bool ok, std::string result) {
        out.bridgeOk = ok;
        out.bridge = result;
        probe.callJavascript(kInlineScriptBlocked, [&](bool ok, std::string result) {
          out.inlineOk = ok;
          out.inlineRan = result;
          probe.callJavascript(kLocalFiles, [&](bool ok, std::string result) {
            out.filesOk = ok;
            out.files = result;
            probe.callJavascript(kResize, [&](bool ok, std::string result) {
              out.resizeOk = ok;
              out.resize = result;
              probe.snapshot(shot.string(), [&](bool ok) {
                out.snapshotOk = ok;
                probe.close();
              });
            });
          });
        });
      });
    });
  };
  int code = zv::host::runDesktopWindow(loop, rpc, paths, options);
  EXPECT_EQ(code, 0);

  EXPECT_TRUE(out.mountOk) << out.mount;
  ASSERT_TRUE(out.bridgeOk) << out.bridge;
  auto frame = zv::parseJson(out.bridge);
  ASSERT_TRUE(frame) << out.bridge;
  EXPECT_EQ((*frame)["result"]["success"], true);
  EXPECT_EQ((*frame)["result"]["echo"]["text"], "</script>\"\u2028");
  EXPECT_TRUE(out.inlineOk) << out.inlineRan;
  EXPECT_EQ(out.inlineRan, "false");
  EXPECT_TRUE(out.filesOk) << out.files;
  // The web view hands objects back without a fixed key order: compare the fields.
  auto files = zv::parseJson(out.files);
  ASSERT_TRUE(files && files->is_object()) << out.files;
  EXPECT_EQ(files->value("inside", ""), "stored") << out.files;
  EXPECT_EQ(files->value("outside", ""), "refused") << out.files;
  EXPECT_TRUE(out.resizeOk) << out.resize;
  auto resized = zv::parseJson(out.resize);
  ASSERT_TRUE(resized) << out.resize;
  EXPECT_EQ((*resized)["success"], true) << out.resize;
  EXPECT_EQ((*resized)["width"], 900) << out.resize;
  EXPECT_EQ((*resized)["height"], 640) << out.resize;
  EXPECT_TRUE(out.snapshotOk);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << shot;
  EXPECT_EQ(rpc.clientCount(), 0u) << "the page's client leaves when the window closes";
  fs::remove_all(base);
}

}  // namespace
