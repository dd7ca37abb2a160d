#pragma once
// The update manifest at the update endpoint, and version order.
//
//   { "version": "3.1.0", "notes": "...", "date": "2026-12-01T00:00:00Z",
//     "platforms": { "linux-x86_64": { "url": "https://.../zentrova-3.1.0-linux-x86_64.tar.gz",
//                                      "signature": "<the .minisig file, as text or Base64>" } } }
//
// The bundle's signature must carry "version:<version>" in its trusted comment, so a
// manifest cannot pass an older signed bundle off as a newer one.
#include <optional>
#include <string>
#include <string_view>

namespace zv::host {

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;        // the bundle for this platform
  std::string signature;  // its minisign signature
};

// Throws std::runtime_error when the text is not a manifest or names no bundle for `platform`.
UpdateManifest parseUpdateManifest(std::string_view text, std::string_view platform);

// "linux-x86_64", "linux-aarch64", ...: this build's key in the manifest's platforms.
std::string updatePlatform();

// Orders dotted versions ("3.10.0" > "3.9.2"; a leading "v" is ignored; a release ranks
// above its pre-releases, "3.1.0" > "3.1.0-rc.1"). nullopt when either is not a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);
// True only when `candidate` is a version and newer than `running`.
bool isNewerVersion(std::string_view candidate, std::string_view running);

// The value of the "version:" word of a trusted comment, empty when there is none.
std::string signedVersion(std::string_view trustedComment);

}  // namespace zv::host
