/*
 * Scans PROPFIND multistatus XML by hand. parseMultistatus walks the tags left to right, with
 * flags for being inside a response and a propstat, and collects the text of href,
 * getcontentlength, getlastmodified and status. A propstat's properties reach its response only
 * when its status holds " 200". Helpers reduce tag names to lowercase local names without
 * namespace prefixes, decode XML entities and trim whitespace, and percentDecode turns %XX escapes
 * back into bytes. An unclosed comment or tag, or text with no multistatus element, gives nullopt.
 */
#include "backup/webdav_listing.hpp"

#include <cctype>

namespace zv::backup {

namespace {

// The name ends at the first whitespace, '/' or '>', loses any prefix up to its first colon and is
// lowercased, e.g. "D:getContentLength xmlns:D=..." gives "getcontentlength".
std::string localName(std::string_view tag) {
  auto end = tag.find_first_of(" \t\r\n/>");
  std::string_view name = tag.substr(0, end);
  auto colon = name.find(':');
  if (colon != std::string_view::npos) name = name.substr(colon + 1);
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes the five predefined entities and numeric references; anything else is left as written.
std::string decodeEntities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    auto semi = text.find(';', i);
    // An '&' with no ';' within 10 characters is copied as a plain character.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      // "#x41" is read as hex 0x41 and "#65" as decimal 65, both giving 'A'.
      unsigned long code = entity[1] == 'x' ? std::strtoul(std::string(entity.substr(2)).c_str(), nullptr, 16)
                                            : std::strtoul(std::string(entity.substr(1)).c_str(), nullptr, 10);
      if (code > 0 && code < 0x80) out += static_cast<char>(code);  // names of ours are ASCII
      else out += '?';
    } else {
      // An unknown named entity such as "&nbsp;" is kept whole, semicolon included.
      out.append(text.substr(i, semi - i + 1));
    }
    // Jumps to the ';'; the loop's ++i then moves past it.
    i = semi;
  }
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

}  // namespace

// Both hex digits must be present: "%2F" gives '/', while "%2" or "%zz" stay as they are.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::vector<DavResource>> parseMultistatus(std::string_view xml) {
  std::vector<DavResource> out;
  // propstatOk starts true, so a propstat with no status element counts as successful.
  bool sawMultistatus = false, inResponse = false, inPropstat = false, propstatOk = true;
  // `current` is the response being built; `pending` holds one propstat's properties until its
  // status is known.
  DavResource current, pending;
  std::string textOf;  // the element whose text is being collected
  std::string text;
  std::size_t at = 0;
  while (at < xml.size()) {
    auto open = xml.find('<', at);
    if (open == std::string_view::npos) break;
    // Text between tags is kept only while an element's text is wanted; text split by a comment
    // joins up again.
    if (!textOf.empty()) text.append(xml.substr(at, open - at));
    if (xml.substr(open, 4) == "<!--") {
      auto end = xml.find("-->", open);
      if (end == std::string_view::npos) return std::nullopt;
      at = end + 3;
      continue;
    }
    auto close = xml.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = xml.substr(open + 1, close - open - 1);
    at = close + 1;
    // Skips processing instructions, declarations such as DOCTYPE, and an empty "<>".
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    bool closing = tag[0] == '/';
    // e.g. "<d:collection/>" is self-closing; a self-closing href or status gives no text to
    // collect.
    bool selfClosing = !closing && tag.back() == '/';
    std::string name = localName(closing ? tag.substr(1) : tag);
    if (!closing) {
      if (name == "multistatus") sawMultistatus = true;
      else if (name == "response") {
        inResponse = true;
        current = DavResource{};
      } else if (inResponse && name == "propstat") {
        inPropstat = true;
        propstatOk = true;
        pending = DavResource{};
      } else if (inResponse && name == "collection") {
        pending.folder = true;
      } else if (inResponse && !selfClosing &&
                 (name == "href" || name == "getcontentlength" || name == "getlastmodified" || name == "status")) {
        textOf = name;
        text.clear();
      }
      continue;
    }
    if (name == textOf) {
      std::string value = trim(decodeEntities(text));
      // An href inside a propstat is ignored; only the response's own href names the resource.
      if (name == "href" && !inPropstat) current.href = percentDecode(value);
      else if (name == "getcontentlength") pending.size = std::strtoull(value.c_str(), nullptr, 10);
      else if (name == "getlastmodified") pending.modified = value;
      else if (name == "status" && inPropstat) propstatOk = value.find(" 200") != std::string::npos;
      textOf.clear();
    } else if (name == "propstat" && inPropstat) {
      inPropstat = false;
      // Properties in a "404 Not Found" propstat are absent, not empty.
      if (propstatOk) {
        // Several successful propstats combine: the folder mark is kept once set, and size 0 or an
        // empty date never overwrites a value.
        current.folder = current.folder || pending.folder;
        if (pending.size) current.size = pending.size;
        if (!pending.modified.empty()) current.modified = pending.modified;
      }
    } else if (name == "response" && inResponse) {
      inResponse = false;
      // A response without an href is dropped.
      if (current.href.empty()) continue;
      std::string path = current.href;
      // An absolute URL in href: keep its path.
      if (auto scheme = path.find("://"); scheme != std::string::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      current.href = path;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      auto slash = path.rfind('/');
      // The name is the last segment with trailing slashes ignored: "/dav/backups/old/" gives
      // "old", while "/" gives an empty name.
      current.name = slash == std::string::npos ? path : path.substr(slash + 1);
      out.push_back(std::move(current));
    }
  }
  // A document without a multistatus element is rejected even if it held response elements.
  if (!sawMultistatus) return std::nullopt;
  return out;
}

}  // namespace zv::backup
