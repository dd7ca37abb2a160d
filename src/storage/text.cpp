/*
 * Byte-level UTF-8 helpers that count and cut text in UTF-16 units, lower-case it, trim JavaScript
 * white space, and make UUIDs, millisecond times and Base64. Every text walk steps through
 * `decode`, so a malformed byte is consumed as one unit and never stops or splits a walk. The
 * cutting helpers only advance by whole code points, so a prefix never ends inside a multi-byte
 * sequence. `toLowerText` and `trimText` copy malformed bytes through unchanged.
 */
#include "storage/text.hpp"

#include <chrono>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <random>
#include <stdexcept>

#include "util/utf8.hpp"

namespace zv::storage {

namespace {

// Decodes one code point at `i`; malformed bytes count as one U+FFFD of one byte.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // `cont` checks both that the byte exists and that it has the 10xxxxxx form, and `at` is reached
  // only after `cont` has passed, so no branch reads past the end of `s`.
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // Leads 0xC0 and 0xC1 could only spell code points below 0x80, so two-byte forms start at 0xC2;
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | at(1);
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(at(1)) << 6) | at(2);
    // Overlong forms below U+0800 and the surrogate halves U+D800 to U+DFFF fail here and fall
    // through to the one-byte replacement.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      len = 3;
      return cp;
    }
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(at(1)) << 12) | (char32_t(at(2)) << 6) | at(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      len = 4;
      return cp;
    }
  }
  // A stray continuation byte or a sequence cut short by the end lands here, and the walk resumes
  // at the very next byte.
  len = 1;
  return 0xFFFD;
}

// The code points JavaScript's trim() removes: the controls 9 to 13, space, NBSP, the separators
// U+2000 to U+200A and the others listed, and the BOM U+FEFF.
bool isJsSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

locale_t utf8Locale() {
  // Made once and kept for the process. When C.UTF-8 is unavailable, newlocale yields null, and
  // toLowerText then leaves non-ASCII characters as they are.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t cp = decode(s, i, len);
    // Code points above U+FFFF take a surrogate pair. Each malformed byte counts as one unit, like
    // the U+FFFD it decodes to.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string utf16Prefix(std::string_view s, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t cp = decode(s, i, len);
    std::size_t w = cp >= 0x10000 ? 2 : 1;
    // With limit 3, "ab" followed by an emoji yields "ab": the emoji would make 4 units, so it is
    // left out whole.
    if (units + w > limit) break;
    units += w;
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string cutWithEllipsis(std::string_view s, std::size_t units) {
  // One walk that stops just past the limit: a streamed answer's preview is cut from
  // a text that grows with every chunk.
  std::size_t used = 0;
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t cp = decode(s, i, len);
    std::size_t w = cp >= 0x10000 ? 2 : 1;
    // `cut` records where the first overflowing character starts. `used` passes `units` at that
    // same character, so the walk ends there. With units 2 and "abc", cut becomes 2 and the result
    // is "ab...". A text of exactly `units` is returned unchanged.
    if (used + w > units && cut == std::string_view::npos) cut = i;
    used += w;
    if (used > units) return std::string(s.substr(0, cut)) + "...";
    i += len;
  }
  return std::string(s);
}

std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII is lowered by hand, so it does not depend on the locale loading.
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp = decode(s, i, len);
    // A real U+FFFD is three bytes long, so a length of 1 marks a malformed byte, which is copied
    // as it was.
    if (cp == 0xFFFD && len == 1) {
      out += s[i];  // keep malformed bytes as they are
    } else {
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      appendUtf8(out, lower);
    }
    i += len;
  }
  return out;
}

std::string trimText(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    std::size_t len;
    char32_t cp = decode(s, begin, len);
    if (!isJsSpace(cp)) break;
    begin += len;
  }
  // Walk back over whole characters: find the last non-space character's end.
  std::size_t lastEnd = begin;
  // `lastEnd` moves past each non-space character, so after this forward walk it sits at the end
  // of the last one. A rest made only of spaces leaves it at `begin` and yields the empty string.
  for (std::size_t i = begin; i < end;) {
    std::size_t len;
    char32_t cp = decode(s, i, len);
    i += len;
    if (!isJsSpace(cp)) lastEnd = i;
  }
  return std::string(s.substr(begin, lastEnd - begin));
}

// The empty string counts as blank.
bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (!isJsSpace(decode(s, i, len))) return false;
    i += len;
  }
  return true;
}

std::string newUuid() {
  // Each thread seeds its own 64-bit Mersenne Twister once from std::random_device, so no locking
  // is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng();
  std::uint64_t b = rng();
  // The high nibble of the seventh byte is set to 4, and b's top two bits become 10, the RFC 4122
  // variant.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Bytes are taken most significant first, the first eight from a and the rest from b. Hyphens
    // before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    std::uint64_t word = i < 8 ? a : b;
    int shift = (7 - (i % 8)) * 8;
    auto byte = static_cast<unsigned>((word >> shift) & 0xFF);
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  }
  return out;
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string base64Encode(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole three-byte groups become four characters. Writing `i + 2 < size` avoids the unsigned
  // underflow of `size - 2` on short input.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(in[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; "M"
  // encodes as "TQ==".
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // The URL-safe letters '-' and '_' are accepted alongside '+' and '/'.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    // Decoding stops at the first '=', and line breaks are skipped. Leftover bits short of a whole
    // byte are dropped, so unpadded input decodes as well.
    if (c == '=') break;
    if (c == '\n' || c == '\r') continue;
    int v = val(c);
    if (v < 0) throw std::invalid_argument("invalid base64 data");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // After padding, only more '=' or line breaks may follow. Any data character there throws.
  for (; i < in.size(); ++i) {
    if (in[i] != '=' && in[i] != '\n' && in[i] != '\r') throw std::invalid_argument("invalid base64 data");
  }
  return out;
}

}  // namespace zv::storage
