#pragma once
// Rules of the desktop window that need no toolkit: how frames reach the page, which
// navigations stay in the window, and how app-scheme addresses map to files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::host {

inline constexpr std::string_view kAppScheme = "zentrova";
inline constexpr std::string_view kAppOrigin = "zentrova://app";

// The script that hands one bridge frame to the page. The frame travels as an ASCII-only
// JSON string literal, so no frame can end the literal or run as script.
std::string receiveScript(std::string_view frame);

enum class NavigationAction { allow, openExternally, refuse };

// A navigation of the page (or a new-window request): the app scheme and in-page
// documents (about:blank, about:srcdoc, our own blob: addresses) stay in the window; http, https,
// mailto and tel go to the system's handler when the user asked for them; anything else
// is refused.
NavigationAction decideNavigation(std::string_view uri, bool userGesture, bool newWindow);

// The path of an app-scheme address ("zentrova://app/x/y.js?q" -> "/x/y.js"); nullopt
// for another scheme or host.
std::optional<std::string> appSchemePath(std::string_view uri);

// Whether the web view composites on the GPU. An explicit "on" or "off" in the environment
// (ZENTROVA_HARDWARE_ACCELERATION) wins over the setting of the same name; "auto", empty or
// anything else defers, and in the end a GPU renderer decides. Without one, accelerated
// compositing renders in software and costs memory for nothing.
bool wantsAcceleratedCompositing(std::string_view environment, std::string_view setting, bool hardwareRenderer);

// Whether the machine has a GPU renderer: a DRM render node whose kernel driver renders in
// hardware (virtual display adapters without 3D and the software framebuffers do not count).
bool hasHardwareRenderer(const std::filesystem::path& drmClassDir = "/sys/class/drm");

}  // namespace zv::host
