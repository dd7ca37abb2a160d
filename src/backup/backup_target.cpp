/*
 * Validates a user-entered WebDAV folder URL, normalises it and builds file URLs inside it.
 * checkFolderAddress splits scheme, authority and path by hand, rejects bad forms, then asks
 * isLocalNetworkHost whether plain http may be used. The returned folderUrl ends in "/", so
 * fileUrl appends an encoded name directly.
 */
#include "backup/backup_target.hpp"

#include <algorithm>
#include <cctype>

#include "providers/http_client.hpp"
#include "util/percent_encode.hpp"

namespace zv::backup {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The length must be strictly greater, so a host that is only the suffix, such as ".local", does
  // not match.
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool numericAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6 (brackets removed)
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}
}  // namespace

bool isLocalNetworkHost(const std::string& rawHost) {
  std::string host = lower(rawHost);
  if (host.empty()) return false;
  // Numeric hosts are decided by value alone; an IPv4 form must also have exactly three dots, so
  // "192.168.1" is refused.
  if (numericAddress(host)) {
    // An address isPublicAddress cannot read (e.g. "1.2") counts as public: refuse.
    return !isPublicAddress(host) && (host.find(':') != std::string::npos || std::count(host.begin(), host.end(), '.') == 3);
  }
  if (host == "localhost" || endsWith(host, ".localhost")) return true;
  if (host.find('.') == std::string::npos) return true;
  for (const char* suffix : {".local", ".lan", ".home.arpa", ".internal"}) {
    if (endsWith(host, suffix)) return true;
  }
  return false;
}

AddressCheck checkFolderAddress(const std::string& url) {
  // Every malformed form below returns this key; only http to a host outside the local network
  // gets another one.
  AddressCheck bad{std::nullopt, "backup.error.badAddress"};
  std::string trimmed = url;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  auto scheme = trimmed.find("://");
  if (scheme == std::string::npos) return bad;
  std::string schemeName = lower(trimmed.substr(0, scheme));
  if (schemeName != "http" && schemeName != "https") return bad;
  std::string rest = trimmed.substr(scheme + 3);
  // A query or fragment is refused rather than dropped, because file names are appended to the
  // folder URL.
  if (rest.find_first_of("?#") != std::string::npos) return bad;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7f) return bad;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The user and password belong in their own fields, not in an address shown on screen.
  if (authority.find('@') != std::string::npos || authority.empty()) return bad;
  std::string host, port;
  // For "[fd00::1]:8443" the host is "fd00::1" and the port "8443"; anything after "]" must be
  // empty or start with ":".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad;
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad;
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return bad;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return bad;
    }
  }
  if (!port.empty()) {
    // At most five digits keeps stoi in range before the 1 to 65535 check; "08080" passes as 8080.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad;
    int number = std::stoi(port);
    if (number == 0 || number > 65535) return bad;
  }
  if (host.empty()) return bad;
  bool https = schemeName == "https";
  if (!https && !isLocalNetworkHost(host)) return {std::nullopt, "backup.error.needsHttps"};
  if (path.back() != '/') path += '/';
  // The URL keeps the authority as typed; only the returned host is lowercased.
  return {FolderAddress{schemeName + "://" + authority + path, lower(host), https}, {}};
}

std::string fileUrl(const FolderAddress& folder, const std::string& name) { return folder.folderUrl + percentEncode(name); }

}  // namespace zv::backup
