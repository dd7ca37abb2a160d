/*
 * Window rules that need no toolkit. A bridge frame is wrapped in a JSON string literal for the
 * page's receive function. Each navigation is sorted into staying in the window, going to the
 * system handler, or being refused, and the external case relies on openerAllows from the host
 * methods. The path of an app-scheme address is extracted. GPU compositing follows an explicit
 * "on" or "off" choice, or else a scan of the DRM render nodes for a hardware driver.
 */
#include "host/desktop_policy.hpp"

#include <set>

#include "host/host_methods.hpp"
#include "util/json.hpp"

namespace zv::host {

namespace {
// Lowercases only the first n bytes, casting through unsigned char for tolower. The prefixes
// passed in are already lowercase, so only the text side is folded.
std::string lowerPrefix(std::string_view text, std::size_t n) {
  std::string out(text.substr(0, n));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowerPrefix(text, prefix.size()) == prefix;
}
}  // namespace

std::string receiveScript(std::string_view frame) {
  std::string literal = Json(std::string(frame)).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  return "window.__zentrovaReceive(" + literal + ");";
}

NavigationAction decideNavigation(std::string_view uri, bool userGesture, bool newWindow) {
  if (!newWindow && (startsWithNoCase(uri, "zentrova://app/") || uri == "zentrova://app")) return NavigationAction::allow;
  if (!newWindow && (uri == "about:blank" || uri == "about:srcdoc" || startsWithNoCase(uri, "blob:zentrova://app/"))) {
    return NavigationAction::allow;
  }
  // Only a user's click may start another program; a page that redirects by itself
  // (a preview, say) opens nothing.
  if (openerAllows(uri) && userGesture) return NavigationAction::openExternally;
  return NavigationAction::refuse;
}

std::optional<std::string> appSchemePath(std::string_view uri) {
  constexpr std::string_view prefix = "zentrova://app";
  if (!startsWithNoCase(uri, prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;  // "zentrova://app.evil/..." or a port
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

bool wantsAcceleratedCompositing(std::string_view environment, std::string_view setting, bool hardwareRenderer) {
  // The environment is checked before the setting. ("off", "on") gives false, ("auto", "on") gives
  // true, and ("", "") falls through to hardwareRenderer.
  for (std::string_view choice : {environment, setting}) {
    if (choice == "on") return true;
    if (choice == "off") return false;
  }
  return hardwareRenderer;
}

bool hasHardwareRenderer(const std::filesystem::path& drmClassDir) {
  // Drivers that expose a render node yet draw with the CPU or have no 3D engine.
  static const std::set<std::string, std::less<>> software = {
      "vgem", "vkms", "simpledrm", "bochs-drm", "bochs", "cirrus", "cirrus-qemu", "qxl", "mgag200", "ast",
      "hyperv_drm", "udl", "gm12u320", "vboxvideo"};
  std::error_code ec;
  // With error_code, a missing or unreadable directory makes the loop run zero times, so the
  // answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(drmClassDir, ec)) {
    // Only entries whose names begin with "renderD" are render nodes; card and connector entries
    // are skipped.
    if (entry.path().filename().string().rfind("renderD", 0) != 0) continue;
    // device/driver is a link whose last component is the kernel driver's name. A node whose link
    // cannot be read is skipped.
    auto driver = std::filesystem::read_symlink(entry.path() / "device" / "driver", ec);
    if (ec) continue;
    // The first render node with a driver outside the list decides the answer; later nodes are not
    // examined.
    if (!software.contains(driver.filename().string())) return true;
  }
  return false;
}

}  // namespace zv::host
