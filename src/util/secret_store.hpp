#pragma once
// Protects secrets (API keys) at rest: libsodium secret box with a 32-byte master key.
// The master key comes from the OS credential store when one runs (libsecret), else
// from a key file readable only by the user in the data directory. Once a key file
// exists it is always used, so data never depends on which source was up.
//
// Stored form: "zvs1:" + base64(nonce || ciphertext). Not thread-safe; app thread only.
#include <optional>
#include <string>
#include <string_view>

namespace zv {

class SecretStore {
 public:
  // Loads or creates the master key; `useKeyring` false skips the credential store
  // (tests, or when no session bus is running). Throws std::runtime_error when no
  // key can be had.
  explicit SecretStore(const std::string& dataDir, bool useKeyring = true);

  std::string protect(std::string_view plain) const;
  // nullopt when the text is not in protected form or was sealed with another key.
  std::optional<std::string> reveal(std::string_view stored) const;
  static bool looksProtected(std::string_view stored);

  // Where the master key came from: "keyring" or "file".
  const std::string& keySource() const { return source_; }

 private:
  std::string key_;
  std::string source_;
};

}  // namespace zv
