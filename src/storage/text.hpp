#pragma once
// Text helpers for stored records. Lengths and cuts count UTF-16 code units, as
// the records' previews are defined that way (one unit per Chinese character, two
// per emoji).
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::storage {

std::size_t utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 units. A character that would be cut
// in half (an emoji at the boundary) is left out whole, so the result stays valid UTF-8.
std::string utf16Prefix(std::string_view utf8, std::size_t units);
// Prefix of `units` plus "..." when the text is longer, else the text.
std::string cutWithEllipsis(std::string_view utf8, std::size_t units);

// Unicode lower case (simple mappings), used for search on both sides.
std::string toLowerText(std::string_view utf8);
// Whitespace as JavaScript's trim() sees it.
std::string trimText(std::string_view utf8);
bool isBlank(std::string_view utf8);

std::string newUuid();  // version 4, lower case, 36 characters
std::int64_t nowMs();

std::string base64Encode(std::string_view bytes);
// Throws std::invalid_argument on malformed input.
std::string base64Decode(std::string_view text);

}  // namespace zv::storage
