/*
 * Validates JSON text byte by byte and reports where each value ends, without building any
 * document. skipValue dispatches on the first byte of a value: strings go to scanString, numbers
 * to scanNumber, and arrays and objects recurse with a depth count. scanString either only checks
 * a string literal or also decodes it, copying plain runs in one piece and decoding escapes and
 * surrogate pairs. Every helper returns the position just past what it accepted, or npos on the
 * first byte it refuses, so a caller can chain calls without extra checks.
 */
#include "providers/json_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "util/utf8.hpp"

namespace zv::providers::jscan {

namespace {

// Caps the nesting that skipValue will follow, which bounds its recursion on deeply nested input;
// anything nested deeper is refused like invalid JSON.
constexpr int kMaxDepth = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex byte, which read4Hex treats as a failed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a valid UTF-8 sequence starting at s[pos] (a byte >= 0x80), or 0.
std::size_t utf8Length(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte fixes the length, and for some leads the allowed range of the second byte, as
  // UTF-8 requires: E0 and F0 raise the floor to refuse overlong forms, ED lowers the ceiling to
  // refuse surrogates, F4 lowers it to stay at or below U+10FFFF, and C0, C1 and F5 to FF are
  // never valid leads.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  // A sequence cut off by the end of the text counts as invalid, not as a partial character.
  if (pos + n > s.size()) return 0;
  if (b(pos + 1) < lo || b(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(pos + i) < 0x80 || b(pos + i) > 0xBF) return 0;
  return n;
}

// Reads exactly four hex digits at pos into v, so v is at most 0xFFFF; too few bytes or any
// non-hex digit fails.
bool read4Hex(std::string_view s, std::size_t pos, unsigned& v) {
  if (pos + 4 > s.size()) return false;
  v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[pos + i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return true;
}

// Shared by skipping and reading: `out` null skips.
std::size_t scanString(std::string_view s, std::size_t pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return npos;
  ++pos;
  if (out) out->clear();
  // runStart marks the start of the bytes not yet copied, so unescaped stretches are appended in
  // one call instead of byte by byte.
  std::size_t runStart = pos;
  while (pos < s.size()) {
    char c = s[pos];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"') {
      if (out) out->append(s.data() + runStart, pos - runStart);
      return pos + 1;
    }
    // JSON forbids raw control characters inside a string, so a literal newline or tab refuses the
    // whole string.
    if (u < 0x20) return npos;
    if (u >= 0x80) {
      std::size_t n = utf8Length(s, pos);
      if (!n) return npos;
      pos += n;
      continue;
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    // Before decoding an escape, the plain run before it is flushed to the output so the output
    // keeps the original order.
    if (out) out->append(s.data() + runStart, pos - runStart);
    if (pos + 1 >= s.size()) return npos;
    char e = s[pos + 1];
    pos += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        unsigned cp;
        if (!read4Hex(s, pos, cp)) return npos;
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo;
          if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u' || !read4Hex(s, pos + 2, lo)) return npos;
          if (lo < 0xDC00 || lo > 0xDFFF) return npos;
          pos += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return npos;
        }
        if (out) appendUtf8(*out, cp);
        break;
      }
      default: return npos;
    }
    if (plain && out) *out += plain;
    runStart = pos;
  }
  // Reaching the end of the text with no closing quote refuses the string.
  return npos;
}

std::size_t scanNumber(std::string_view s, std::size_t pos) {
  std::size_t start = pos;
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size()) return npos;
  // A leading zero takes no more digits, so for "01" the scan stops after the 0 and the caller
  // meets the stray 1 as an unexpected byte.
  if (s[pos] == '0') {
    ++pos;
  } else if (s[pos] >= '1' && s[pos] <= '9') {
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  } else {
    return npos;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size() || !isDigit(s[pos])) return npos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  // For example "-0.5e3" passes through minus, zero, fraction and exponent, and then the range
  // check below.
  const bool hasExponent = pos < s.size() && (s[pos] == 'e' || s[pos] == 'E');
  if (hasExponent) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= s.size() || !isDigit(s[pos])) return npos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  if (pos == start) return npos;
  // The full parser refuses a number beyond the range of a double (1e999); so must we, or
  // a chunk would read differently on the two paths. Only an exponent or a very long
  // number can get there, so the common number costs nothing.
  if (hasExponent || pos - start > 300) {
    // strtod needs a terminated string, so the number is copied out of the view first.
    std::string text(s.substr(start, pos - start));
    if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return npos;
  }
  return pos;
}

}  // namespace

std::size_t skipWs(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  return pos;
}

std::size_t readString(std::string_view s, std::size_t pos, std::string& out) { return scanString(s, pos, &out); }

// Leading white space is skipped here, but white space after the value is left for the caller.
std::size_t skipValue(std::string_view s, std::size_t pos, int depth) {
  if (depth > kMaxDepth) return npos;
  pos = skipWs(s, pos);
  if (pos >= s.size()) return npos;
  switch (s[pos]) {
    case '"': return scanString(s, pos, nullptr);
    case 't': return s.substr(pos, 4) == "true" ? pos + 4 : npos;
    case 'f': return s.substr(pos, 5) == "false" ? pos + 5 : npos;
    case 'n': return s.substr(pos, 4) == "null" ? pos + 4 : npos;
    case '[': {
      pos = skipWs(s, pos + 1);
      // An empty array closes at once; otherwise every element must be followed by a comma or the
      // closing bracket, so a trailing comma ends up refused by the next skipValue.
      if (pos < s.size() && s[pos] == ']') return pos + 1;
      for (;;) {
        pos = skipValue(s, pos, depth + 1);
        if (pos == npos) return npos;
        pos = skipWs(s, pos);
        if (pos >= s.size()) return npos;
        if (s[pos] == ']') return pos + 1;
        if (s[pos] != ',') return npos;
        ++pos;
      }
    }
    case '{': {
      pos = skipWs(s, pos + 1);
      if (pos < s.size() && s[pos] == '}') return pos + 1;
      for (;;) {
        // Object keys must be string literals; they are only checked here, never decoded.
        pos = scanString(s, skipWs(s, pos), nullptr);
        if (pos == npos) return npos;
        pos = skipWs(s, pos);
        if (pos >= s.size() || s[pos] != ':') return npos;
        pos = skipValue(s, pos + 1, depth + 1);
        if (pos == npos) return npos;
        pos = skipWs(s, pos);
        if (pos >= s.size()) return npos;
        if (s[pos] == '}') return pos + 1;
        if (s[pos] != ',') return npos;
        ++pos;
      }
    }
    // Any byte that starts no other value goes to scanNumber, which refuses anything that is not a
    // digit or minus sign.
    default: return scanNumber(s, pos);
  }
}

}  // namespace zv::providers::jscan
