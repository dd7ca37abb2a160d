#pragma once
// Reading a WebDAV PROPFIND answer (a DAV: multistatus document). Untrusted text: a
// small tolerant scanner that takes only the fields the backup list needs, whatever
// the namespace prefixes, and gives up on anything it cannot read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::backup {

struct DavResource {
  std::string href;  // percent-decoded path
  std::string name;  // its last segment
  bool folder = false;
  std::uint64_t size = 0;
  std::string modified;  // the server's HTTP date text, as sent
};

// nullopt when the text is not a multistatus document.
std::optional<std::vector<DavResource>> parseMultistatus(std::string_view xml);

// "/a%20b/" -> "/a b/"; invalid escapes stay as they are.
std::string percentDecode(std::string_view text);

}  // namespace zv::backup
