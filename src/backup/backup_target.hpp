#pragma once
// The WebDAV folder backups go to: which addresses are accepted, and the URLs of files
// inside it. A password must not cross the internet in clear text, so plain http is
// accepted only for this computer and the local network.
#include <optional>
#include <string>

namespace zv::backup {

struct FolderAddress {
  std::string folderUrl;  // ends with "/"
  std::string host;
  bool https = false;
};

// The checked folder address, or the catalogue key of what is wrong with it:
// "backup.error.badAddress" (not an http(s) URL with a host, or it carries a user,
// query or fragment) or "backup.error.needsHttps" (http to an address outside the
// local network).
struct AddressCheck {
  std::optional<FolderAddress> address;
  std::string errorKey;
};
AddressCheck checkFolderAddress(const std::string& url);

// Whether a host (numeric address or name) is this computer or on the local network:
// loopback and private numeric addresses, "localhost", single-label names and names
// under .local, .lan, .home.arpa and .internal.
bool isLocalNetworkHost(const std::string& host);

// The URL of a file in the folder; the name is percent-encoded.
std::string fileUrl(const FolderAddress& folder, const std::string& name);

}  // namespace zv::backup
