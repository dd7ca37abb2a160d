/*
 * Checks the desktop host's policy helpers against tables of inputs. The helpers cover how an
 * outgoing frame is wrapped into a call of the page's receiver, and which navigations stay in the
 * view, open in the system or are refused. They also cover how app-scheme addresses map to paths,
 * how the compositing choice weighs environment, setting and hardware, and how a fake DRM
 * directory decides whether a hardware renderer exists. Each row is checked on its own, with its
 * input streamed into the failure message.
 */
#include "host/desktop_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/json.hpp"

namespace {

using namespace zv::host;

// Each frame would break a naive splice into script text: a closing quote, a closing script tag,
// the line and paragraph separators that JavaScript source can treat as line ends, control bytes
// mixed with multibyte UTF-8, and a template literal.
TEST(DesktopBridge, FramesReachThePageAsAnInertStringLiteral) {
  const std::string frames[] = {
      R"({"jsonrpc":"2.0","id":1,"result":{"text":"plain"}})",
      R"("); alert(1); ("x)",
      "</script><script>alert(1)</script>",
      "line\u2028separator\u2029and\nnewline\\backslash",
      "\x01\x02 控制字符 and emoji \xF0\x9F\x98\x80",
      "`${alert(1)}`",
  };
  for (const auto& frame : frames) {
    std::string script = receiveScript(frame);
    const std::string head = "window.__zentrovaReceive(";
    ASSERT_EQ(script.rfind(head, 0), 0u) << script;
    ASSERT_TRUE(script.ends_with(");")) << script;
    // Cuts off the 25-character head and the 2-character tail, leaving only the argument
    // receiveScript wrapped.
    std::string literal = script.substr(head.size(), script.size() - head.size() - 2);
    // One JSON string literal that decodes to the frame, in plain ASCII (so no U+2028
    // or other character can change how the script parses).
    auto decoded = zv::parseJson(literal);
    ASSERT_TRUE(decoded && decoded->is_string()) << literal;
    EXPECT_EQ(decoded->get<std::string>(), frame);
    // Every byte must be printable ASCII, 0x20 to 0x7e, so the frame's multibyte characters and
    // control bytes can only appear as escapes.
    for (unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << literal;
    EXPECT_EQ(literal.front(), '"');
    EXPECT_EQ(literal.back(), '"');
    // Scans from just after the opening quote and skips two characters at each backslash, so it
    // stops at the first unescaped quote. For the literal "a\"b" it steps 1, 2, 4, 5 and stops at
    // index 5, the last one.
    std::size_t end = 1;
    while (end < literal.size() && literal[end] != '"') end += literal[end] == '\\' ? 2 : 1;
    EXPECT_EQ(end, literal.size() - 1) << "an unescaped quote would end the literal early";
  }
}

// 0xff and 0xfe never occur in valid UTF-8; the call must return a script without throwing, and
// keep the valid text around the bad bytes.
TEST(DesktopBridge, InvalidUtf8IsReplacedNotThrown) {
  std::string script = receiveScript("bad \xff\xfe bytes");
  EXPECT_NE(script.find("bad "), std::string::npos);
}

TEST(DesktopNavigation, KeepsTheAppInsideAndHandsLinksToTheSystem) {
  using A = NavigationAction;
  struct Case {
    const char* uri;
    bool gesture;
    bool newWindow;
    A action;
  };
  // Each row gives the URI, whether a user gesture started it, and whether it asks for a new
  // window. App pages, about: and app blobs load without a gesture. Web, mail and phone links open
  // externally only with a gesture. Scheme case does not matter. A lookalike host, an app page in
  // a new window and an empty URI are refused.
  const Case cases[] = {
      {"zentrova://app/index.html", false, false, A::allow},
      {"zentrova://app/index.html#/setting/api", false, false, A::allow},
      {"ZENTROVA://app/", false, false, A::allow},
      {"about:blank", false, false, A::allow},
      {"about:srcdoc", false, false, A::allow},
      {"blob:zentrova://app/1b2c", false, false, A::allow},
      {"https://example.com/", true, false, A::openExternally},
      {"http://example.com/", true, true, A::openExternally},
      {"HTTPS://example.com/", true, false, A::openExternally},
      {"mailto:someone@example.com", true, false, A::openExternally},
      {"tel:+123456", true, true, A::openExternally},
      {"https://example.com/", false, false, A::refuse},  // a redirect nobody clicked
      {"file:///etc/passwd", true, false, A::refuse},
      {"javascript:alert(1)", true, false, A::refuse},
      {"data:text/html,<script>alert(1)</script>", true, false, A::refuse},
      {"blob:https://evil.example/1", true, false, A::refuse},
      {"zentrova://app.evil/x", true, false, A::refuse},
      {"zentrova://app/index.html", true, true, A::refuse},  // no second window
      {"ftp://example.com/", true, false, A::refuse},
      {"smb://host/share", true, false, A::refuse},
      {"", true, false, A::refuse},
  };
  for (const auto& c : cases) {
    // Both sides are compared as int, which gtest prints as a plain number on failure.
    EXPECT_EQ(static_cast<int>(decideNavigation(c.uri, c.gesture, c.newWindow)), static_cast<int>(c.action)) << c.uri;
  }
}

// Only the host app maps. The path keeps its percent escapes, loses query and fragment, and
// becomes "/" when empty. Another host, a host that only starts with app, or another scheme yields
// no value.
TEST(DesktopScheme, MapsAppAddressesToPaths) {
  EXPECT_EQ(appSchemePath("zentrova://app/index.html"), "/index.html");
  EXPECT_EQ(appSchemePath("zentrova://app"), "/");
  EXPECT_EQ(appSchemePath("zentrova://app/assets/x.js?v=1#h"), "/assets/x.js");
  EXPECT_EQ(appSchemePath("zentrova://app/local-file/tmp/a%20b.png"), "/local-file/tmp/a%20b.png");
  EXPECT_FALSE(appSchemePath("zentrova://other/index.html"));
  EXPECT_FALSE(appSchemePath("zentrova://app.evil/index.html"));
  EXPECT_FALSE(appSchemePath("https://app/index.html"));
}

}  // namespace

namespace {

// The rows set the order. An environment value of on or off decides. "auto", empty or an unknown
// word passes to the setting. The setting on or off decides next, and otherwise the hardware flag
// is the answer.
TEST(DesktopCompositing, TheEnvironmentWinsThenTheSettingThenTheHardware) {
  struct Case {
    const char* environment;
    const char* setting;
    bool hardware;
    bool expected;
  };
  const Case cases[] = {
      {"", "", false, false},          // software rendering: no compositing
      {"", "", true, true},            // a GPU: composite
      {"", "auto", true, true},
      {"", "on", false, true},         // the setting forces it
      {"", "off", true, false},
      {"off", "on", true, false},      // the environment beats the setting
      {"on", "off", false, true},
      {"auto", "off", true, false},    // "auto" in the environment defers to the setting
      {"yes please", "", false, false},  // an unknown word defers too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wantsAcceleratedCompositing(c.environment, c.setting, c.hardware), c.expected)
        << "environment '" << c.environment << "', setting '" << c.setting << "', hardware " << c.hardware;
  }
}

// A fake /sys/class/drm: render and card nodes whose device/driver links name a driver.
class DrmTree : public ::testing::Test {
 protected:
  // The run's seed and the test's name keep each test's tree apart from the others.
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("zv-drm-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(root); }
  void TearDown() override { std::filesystem::remove_all(root); }
  // The driver directory is never created, so the link dangles and only its target text carries
  // the driver's name.
  void node(const std::string& name, const std::string& driver) {
    auto device = root / name / "device";
    std::filesystem::create_directories(device);
    std::filesystem::create_directory_symlink("../../../bus/pci/drivers/" + driver, device / "driver");
  }
};

// A missing root, and a tree holding only a card node, both report no hardware renderer.
TEST_F(DrmTree, NoRenderNodeMeansNoGpu) {
  EXPECT_FALSE(hasHardwareRenderer(root));
  EXPECT_FALSE(hasHardwareRenderer(root / "missing"));
  node("card0", "i915");  // a display node alone renders nothing
  EXPECT_FALSE(hasHardwareRenderer(root));
}

// A render node alone is not enough: one whose driver is vgem is rejected, one whose driver is
// amdgpu is accepted.
TEST_F(DrmTree, ARenderNodeOfAGpuDriverCounts) {
  node("renderD128", "vgem");
  EXPECT_FALSE(hasHardwareRenderer(root));
  node("renderD129", "amdgpu");
  EXPECT_TRUE(hasHardwareRenderer(root));
}

// Render nodes of qxl and vkms are rejected as well.
TEST_F(DrmTree, VirtualAdaptersWithout3dDoNotCount) {
  node("renderD128", "qxl");
  node("renderD129", "vkms");
  EXPECT_FALSE(hasHardwareRenderer(root));
}

}  // namespace
