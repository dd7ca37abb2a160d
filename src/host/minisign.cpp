/*
 * Parses minisign public keys and signature files, hashes data with BLAKE2b-512, and checks the
 * signatures with libsodium's Ed25519. Either parser first unwraps text that arrives
 * Base64-encoded as a whole, then copies the decoded bytes into fixed-size arrays at fixed
 * offsets. verifyMinisign takes a parsed key, a parsed signature and a hash from blake2b512 or
 * blake2b512File. It checks the key id, then the signature over the hash, then the global
 * signature over the signature bytes plus the trusted comment.
 */
#include "host/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace zv::host {

namespace {

std::optional<std::string> fromBase64(std::string_view text) {
  // Base64 yields at most 3 bytes per 4 characters, and the extra 3 cover a trailing partial
  // group: 56 characters get a 45-byte buffer and decode to 42 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // Spaces, tabs and line breaks are skipped, so a key line with a trailing newline still decodes.
  // With no end pointer given, any other stray character makes the call fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits on '\n', strips one trailing '\r' and drops empty lines, so "a\r\n\nb" gives {"a", "b"}.
// Blank lines therefore never shift the fixed positions that parseMinisignSignature relies on.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A file's text may come Base64-encoded as a whole (the form manifests and build
// settings carry): decode it when it does not already read as minisign text.
std::string unwrap(std::string_view text, std::string_view firstLinePrefix) {
  if (text.find(firstLinePrefix) != std::string_view::npos) return std::string(text);
  // The decoded text is used only if it contains the prefix; otherwise the original comes back and
  // the parser then rejects it with its own message.
  if (auto decoded = fromBase64(text); decoded && decoded->find(firstLinePrefix) != std::string::npos) return *decoded;
  return std::string(text);
}

// Copies exactly N bytes with no bounds check, so callers must have checked the decoded length
// first.
template <std::size_t N>
void take(std::array<unsigned char, N>& out, const std::string& bytes, std::size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

MinisignPublicKey parseMinisignPublicKey(std::string_view text) {
  std::string unwrapped = unwrap(text, "untrusted comment:");
  std::optional<std::string> keyLine;
  // Takes the first line that is not an untrusted comment, so a bare key line with no comment line
  // works as well.
  for (auto line : lines(unwrapped)) {
    if (line.starts_with("untrusted comment:")) continue;
    keyLine = std::string(line);
    break;
  }
  auto bytes = keyLine ? fromBase64(*keyLine) : std::nullopt;
  // 42 bytes is a 2-byte algorithm tag, an 8-byte key id at offset 2 and a 32-byte key at offset
  // 10, matching the take calls below.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
    throw std::runtime_error("the update public key is not a minisign public key");
  }
  MinisignPublicKey key;
  take(key.keyId, *bytes, 2);
  take(key.key, *bytes, 10);
  return key;
}

MinisignSignature parseMinisignSignature(std::string_view text) {
  std::string unwrapped = unwrap(text, "trusted comment:");
  auto all = lines(unwrapped);
  // untrusted comment, signature, trusted comment, global signature
  if (all.size() != 4 || !all[0].starts_with("untrusted comment:") || !all[2].starts_with("trusted comment: ")) {
    throw std::runtime_error("the signature is not in minisign's format");
  }
  auto signature = fromBase64(all[1]);
  auto global = fromBase64(all[3]);
  // 74 bytes is a 2-byte tag, an 8-byte key id and a 64-byte signature, and the global signature
  // is a bare 64 bytes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    throw std::runtime_error("the signature is not in minisign's format");
  }
  if (signature->compare(0, 2, "ED") != 0) {
    throw std::runtime_error("the signature is not a prehashed (ED) minisign signature");
  }
  MinisignSignature out;
  take(out.keyId, *signature, 2);
  take(out.signature, *signature, 10);
  // Keeps everything after the prefix, including any further spaces, because the global signature
  // covers this text byte for byte.
  out.trustedComment = std::string(all[2].substr(std::strlen("trusted comment: ")));
  take(out.globalSignature, *global, 0);
  return out;
}

Blake2b512 blake2b512(std::string_view data) {
  Blake2b512 hash;
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                     0);
  return hash;
}

Blake2b512 blake2b512File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  crypto_generichash_state state;
  // The output length is the library maximum, which matches the 64-byte Blake2b512 array that
  // receives it.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The final short read sets failbit and ends the loop, but its gcount bytes are still hashed
  // first.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
  }
  // bad() separates a real read error from the normal end-of-file stop above.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  Blake2b512 hash;
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

std::string verifyMinisign(const MinisignPublicKey& key, const MinisignSignature& signature, const Blake2b512& hash) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium is unavailable");
  if (signature.keyId != key.keyId) {
    throw std::runtime_error("the signature was made with another key than the update key");
  }
  // Prehashed form: the signature covers the 64-byte hash, not the file bytes.
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    throw std::runtime_error("the signature does not verify");
  }
  // The global signature's message is the raw 64 signature bytes followed by the comment text, so
  // a comment moved over from another signature fails here.
  std::string signedComment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signedComment += signature.trustedComment;
  if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()), signedComment.size(),
                                  key.key.data()) != 0) {
    throw std::runtime_error("the signature's trusted comment does not verify");
  }
  return signature.trustedComment;
}

}  // namespace zv::host
