#pragma once
// Settings fixed when the program is built (CMake cache variables of the same names).

namespace zv::app {

struct BuildSettings {
  // ZV_UPDATE_ENDPOINT: the update manifest's address.
  const char* updateEndpoint;
  // ZV_UPDATE_PUBLIC_KEY: the minisign public key that signs update bundles (the key
  // file's text, Base64-encoded).
  const char* updatePublicKey;
  // ZV_PACKAGE_MANAGED: built for a distribution package, whose package manager brings
  // updates; the program then never updates itself.
  bool packageManaged;
};

const BuildSettings& buildSettings();

}  // namespace zv::app
