#pragma once
// minisign signatures, checked with libsodium. Only prehashed signatures ("ED": Ed25519
// over the BLAKE2b-512 hash of the file) are accepted, and the trusted comment must carry
// a valid global signature (Ed25519 over signature + trusted comment), so the comment
// cannot be swapped. Failures throw std::runtime_error with a message for the log.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::host {

struct MinisignPublicKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> globalSignature{};
};

using Blake2b512 = std::array<unsigned char, 64>;

// The key as a key file's text, that text Base64-encoded, or the bare key line.
MinisignPublicKey parseMinisignPublicKey(std::string_view text);
// A signature file's text, or that text Base64-encoded.
MinisignSignature parseMinisignSignature(std::string_view text);

Blake2b512 blake2b512(std::string_view data);
Blake2b512 blake2b512File(const std::filesystem::path& path);

// Throws unless `signature` was made by `key` over the content hashed as `hash`.
// Returns the verified trusted comment.
std::string verifyMinisign(const MinisignPublicKey& key, const MinisignSignature& signature, const Blake2b512& hash);

}  // namespace zv::host
