#pragma once
// Percent-encoding for addresses: every byte but the unreserved ASCII characters
// (letters, digits, "-", "_", ".", "~") becomes %XX; paths also keep their "/".
#include <string>
#include <string_view>

namespace zv {

inline std::string percentEncode(std::string_view text, bool keepSlashes = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (keepSlashes && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zv
