/*
 * Keeps one 32-byte master key per data directory and seals strings with libsodium's secret box.
 * The constructor settles the key source once: an existing key file, else the keyring when built
 * in and enabled, else a newly created key file. After that, protect and reveal use only key_. The
 * helpers above it handle padded base64, random keys, the keyring lookup-or-store and the
 * owner-only key file.
 */
#include "util/secret_store.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "util/log.hpp"

#ifdef ZV_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace zv {

namespace {
constexpr std::string_view kPrefix = "zvs1:";
const log::Logger logger("SecretStore");

std::string toBase64(std::string_view bytes) {
  // The reported length counts a terminating NUL: 32 key bytes give a 45-char buffer, which the
  // resize below trims to the 44 base64 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
  // Decoded bytes never outnumber base64 characters, so text.size() is room enough; len then gives
  // the real size.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string newKey() {
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

#ifdef ZV_HAVE_LIBSECRET
const SecretSchema* keyringSchema() {
  // The reserved fields stay zero, as libsecret asks.
  static const SecretSchema schema = {"com.zentrova.app.MasterKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"dataDir", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::optional<std::string> keyringKey(const std::string& dataDir) {
  // Without a session bus libsecret would try to autostart one; skip it instead.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(keyringSchema(), nullptr, &error, "dataDir", dataDir.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  // An entry that does not decode to exactly 32 bytes is left in place, and the caller falls back
  // to a key file, as it does on a lookup error.
  if (found) {
    auto key = fromBase64(found);
    secret_password_free(found);
    if (key && key->size() == crypto_secretbox_KEYBYTES) return key;
    return std::nullopt;
  }
  // With no entry yet, a new key is stored for this data directory and used only if storing
  // succeeded.
  std::string key = newKey();
  std::string encoded = toBase64(key);
  gboolean stored = secret_password_store_sync(keyringSchema(), SECRET_COLLECTION_DEFAULT, "Zentrova master key",
                                               encoded.c_str(), nullptr, &error, "dataDir", dataDir.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!stored) return std::nullopt;
  return key;
}
#endif

std::optional<std::string> readKeyFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Only an unopenable file returns nothing. One that opens but does not decode to a full key
  // throws, an empty one included, so an existing key is never replaced.
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto key = fromBase64(text);
  if (!key || key->size() != crypto_secretbox_KEYBYTES) {
    throw std::runtime_error("secret key file is damaged: " + path.string());
  }
  return key;
}

std::string createKeyFile(const std::filesystem::path& path) {
  std::string key = newKey();
  std::filesystem::create_directories(path.parent_path());
  // Created with 0600 from the start so the key is never readable by others.
  mode_t old = umask(077);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << toBase64(key);
    if (!out) {
      umask(old);
      throw std::runtime_error("cannot write secret key file: " + path.string());
    }
  }
  umask(old);
  // Setting the mode again covers a file that already existed and kept its old mode through the
  // truncating open.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return key;
}
}  // namespace

SecretStore::SecretStore(const std::string& dataDir, bool useKeyring) {
  // sodium_init returns 1 when already initialised, so only a negative result is an error.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  std::filesystem::path file = std::filesystem::path(dataDir) / "secret.key";
  if (auto key = readKeyFile(file)) {
    key_ = *key;
    source_ = "file";
    return;
  }
#ifdef ZV_HAVE_LIBSECRET
  if (useKeyring) {
    if (auto key = keyringKey(dataDir)) {
      key_ = *key;
      source_ = "keyring";
      return;
    }
  }
#endif
  key_ = createKeyFile(file);
  source_ = "file";
  logger.info("master key kept in a user-only key file");
}

std::string SecretStore::protect(std::string_view plain) const {
  // Nonce, then MAC, then ciphertext as long as the input: a 10-byte secret gives 24 + 16 + 10 =
  // 50 bytes, which is 68 base64 characters and 73 with the prefix.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  // A fresh random nonce per call makes two seals of the same text differ.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key_.data()));
  return std::string(kPrefix) + toBase64(box);
}

std::optional<std::string> SecretStore::reveal(std::string_view stored) const {
  if (!looksProtected(stored)) return std::nullopt;
  auto box = fromBase64(stored.substr(kPrefix.size()));
  // A box of exactly 40 bytes opens to an empty string, which is a valid result.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The authenticated part starts after the nonce and spans MAC plus ciphertext; a wrong key or
  // altered bytes make this fail and yield nullopt.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 box->size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    return std::nullopt;
  }
  return plain;
}

bool SecretStore::looksProtected(std::string_view stored) { return stored.starts_with(kPrefix); }

}  // namespace zv
