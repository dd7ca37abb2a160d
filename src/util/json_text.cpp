#include "util/json_text.hpp"

namespace zv {

namespace {

// The UTF-8 sequence starting at `text[i]` (a byte of 0x80 or more): its length and whether
// it is well formed. A malformed one covers its lead byte and the continuation bytes it had
// before it broke off: one U+FFFD stands for them, as the serializer writes it.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequenceAt(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  unsigned char c = at(0);
  std::size_t need = 0;          // continuation bytes
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first one (no overlong form, surrogate or past U+10FFFF)
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char b = at(k);  // 0 past the end: the sequence is cut short
    bool fits = k == 1 ? b >= lo && b <= hi : (b & 0xC0) == 0x80;
    if (!fits) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

void appendJson(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    Sequence sequence = c >= 0x80 ? sequenceAt(text, i) : Sequence{1, false};
    if (sequence.valid) {
      i += sequence.length;
      continue;
    }
    out.append(text, plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for a malformed sequence
        }
    }
    i += sequence.length;
    plain = i;
  }
  out.append(text, plain, std::string_view::npos);
  out += '"';
}

}  // namespace zv
