// The real window under a display (run with xvfb-run -a): it opens, the page mounts, a
// bridge call from the page answers, and a screenshot is kept as a test artefact.
// Skipped when no display is available.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/app_fixture.hpp"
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

// A stored file loads through the app scheme; one outside the data folder does not. WebRTC,
// which no content policy governs, is not there for any script of the page or its frames.
constexpr const char* kLocalFiles = R"JS(
  const inside = await fetch('/local-file/data/images/a%20b.txt').then(r => r.text());
  let outside = 'loaded';
  try { await fetch('/local-file/data/..%2F..%2Fetc%2Fpasswd').then(r => r.text()); } catch (e) { outside = 'refused'; }
  return { inside, outside, webrtc: typeof RTCPeerConnection };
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

// A bridge helper for the page: calls over the real channel, answers matched by id.
constexpr const char* kRpcHelper = R"JS(
  const rpc = (method, params) => new Promise((resolve, reject) => {
    const id = 'smoke-' + Math.random().toString(36).slice(2);
    const previous = window.__zentrovaReceive;
    window.__zentrovaReceive = (text) => {
      const frame = JSON.parse(text);
      if (frame.id === id) { window.__zentrovaReceive = previous; frame.error ? reject(new Error(method + ': ' + frame.error.message)) : resolve(frame.result); }
      else if (previous) previous(text);
    };
    window.webkit.messageHandlers.zentrova.postMessage(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    setTimeout(() => reject(new Error(method + ': no answer')), 5000);
  });
)JS";

// A user attaches an image and sends it (the model service is unreachable: the message is
// stored all the same), then the window reloads on the conversation.
constexpr const char* kSendImage = R"JS(
  for (let i = 0; i < 200 && !document.querySelector('#app .app-layout'); i++) await new Promise(r => setTimeout(r, 50));
  const added = await rpc('providers.add', { name: 'Local', providerType: 'openai', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-local' });
  await rpc('providers.addModel', { key: added.key, model: 'local-model' });
  // A 2x2 red PNG.
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==';
  const image = await rpc('images.add', { name: 'red dot.png', mimeType: 'image/png', data: png });
  const created = await rpc('chat.create', { title: '' });
  const sent = await rpc('chat.send', { chatId: created.chat.id,
    prompt: ['What is this?', { type: 'image', imageId: image.id, alt: 'red dot.png', mimeType: 'image/png' }] });
  window.__beforeReload = true;
  location.hash = '#/chat/' + created.chat.id;
  setTimeout(() => location.reload(), 50);
  return { chat: created.chat.id, sent: sent.success, image: image.id };
)JS";

// After the reload: the conversation shows the image, loaded.
constexpr const char* kImageShown = R"JS(
  for (let i = 0; i < 300; i++) {
    const img = window.__beforeReload ? null : document.querySelector('.msg-item[data-role="user"] img');
    if (img && img.complete && img.naturalWidth > 0)
      return { src: img.getAttribute('src'), width: img.naturalWidth, lang: document.documentElement.lang };
    await new Promise(r => setTimeout(r, 50));
  }
  const img = document.querySelector('.msg-item[data-role="user"] img');
  throw new Error('no loaded image in the conversation: ' + (img ? img.getAttribute('src') : document.body.innerText.slice(0, 200)));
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
    probe.callJavascript(kWaitForMount, [&](bool mountOk, std::string mount) {
      out.mountOk = mountOk;
      out.mount = mount;
      probe.callJavascript(kBridgeCall, [&](bool bridgeOk, std::string bridge) {
        out.bridgeOk = bridgeOk;
        out.bridge = bridge;
        probe.callJavascript(kInlineScriptBlocked, [&](bool inlineOk, std::string inlineRan) {
          out.inlineOk = inlineOk;
          out.inlineRan = inlineRan;
          probe.callJavascript(kLocalFiles, [&](bool filesOk, std::string files) {
            out.filesOk = filesOk;
            out.files = files;
            probe.callJavascript(kResize, [&](bool resizeOk, std::string resize) {
              out.resizeOk = resizeOk;
              out.resize = resize;
              probe.snapshot(shot.string(), [&](bool snapshotOk) {
                out.snapshotOk = snapshotOk;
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
  EXPECT_EQ(files->value("webrtc", ""), "undefined") << out.files;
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

// The image round trip with the program's real wiring: attach, send, reload, see it. The
// page also opens in English under a locale that is not Chinese (the test runs under C/C.UTF-8).
TEST(DesktopSmoke, AnAttachedImageShowsInTheConversationAfterAReload) {
  if (!zv::host::displayAvailable()) GTEST_SKIP() << "no display; run under xvfb-run -a";
  zv::testing::WiredCore core("zv-desktop-image");
  const char* artefacts = std::getenv("ZV_ARTEFACTS_DIR");
  fs::path shotDir = artefacts ? fs::path(artefacts) : fs::current_path() / "test-artefacts";
  fs::create_directories(shotDir);
  fs::path shot = shotDir / "desktop-image-after-reload.png";

  std::string sent, shown, error;
  zv::host::DesktopOptions options;
  options.onFirstLoad = [&](zv::host::DesktopProbe& probe) {
    probe.callJavascript(std::string(kRpcHelper) + kSendImage, [&](bool ok, std::string result) {
      sent = result;
      if (!ok) {
        error = "send: " + result;
        return probe.close();
      }
      // The first tries may land on the page being replaced; the script itself waits.
      auto attempt = std::make_shared<std::function<void(int)>>();
      *attempt = [&, attempt](int left) {
        probe.callJavascript(kImageShown, [&, attempt, left](bool ok2, std::string result2) {
          if (!ok2 && left > 0) return (*attempt)(left - 1);
          if (!ok2) error = "shown: " + result2;
          shown = result2;
          probe.snapshot(shot.string(), [&](bool) { probe.close(); });
          *attempt = nullptr;
        });
      };
      (*attempt)(5);
    });
  };
  EXPECT_EQ(zv::host::runDesktopWindow(core.loop(), core.rpc(), core.paths(), options), 0);
  ASSERT_EQ(error, "") << sent;
  auto sentJson = zv::parseJson(sent);
  ASSERT_TRUE(sentJson) << sent;
  EXPECT_EQ((*sentJson)["sent"], true) << sent;
  auto shownJson = zv::parseJson(shown);
  ASSERT_TRUE(shownJson) << shown;
  EXPECT_EQ((*shownJson)["src"].get<std::string>().rfind("/local-file/data/images/", 0), 0u) << shown;
  EXPECT_EQ((*shownJson)["width"], 2) << shown;
  const char* lang = std::getenv("LANG");
  if (!lang || std::string(lang).rfind("zh", 0) != 0) { EXPECT_EQ((*shownJson)["lang"], "en-US") << shown; }
}

}  // namespace
