/*
 * Parses the update manifest and orders version strings. parseVersion splits a version into
 * numeric core parts and pre-release identifiers; compareVersions and comparePre order those, and
 * isNewerVersion builds on them. parseUpdateManifest uses the same parser to refuse a manifest
 * whose version does not parse, and signedVersion reads the version out of a trusted comment.
 */
#include "host/update_manifest.hpp"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "util/json.hpp"

namespace zv::host {

namespace {

struct Version {
  std::vector<unsigned long> core;
  std::vector<std::string> pre;  // empty for a release
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find(by, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Example: "v3.1.0-rc.1" gives core {3,1,0} and pre {"rc","1"}; the text after the first '-' is
// the pre-release, and an empty identifier, as in "3.1-" or "3.1-rc..1", fails.
std::optional<Version> parseVersion(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty()) return std::nullopt;
      for (char c : part) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
      v.pre.emplace_back(part);
    }
  }
  for (auto part : split(core, '.')) {
    // At most nine digits keep each part below 10^9, which fits any unsigned long; one to four
    // parts are allowed, and "3..1" fails on its empty part.
    if (!allDigits(part) || part.size() > 9) return std::nullopt;
    v.core.push_back(std::stoul(std::string(part)));
  }
  if (v.core.empty() || v.core.size() > 4) return std::nullopt;
  return v;
}

int comparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release, with no identifiers, ranks above any pre-release of the same core.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = allDigits(a[i]), bn = allDigits(b[i]);
    if (an && bn) {
      // Numeric identifiers compare by length first, so "rc.2" < "rc.10"; a numeric one ranks
      // below an alphanumeric one, and otherwise text order decides.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    }
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // With an equal shared prefix the longer list ranks higher: "rc.1" < "rc.1.x".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string text(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < std::max(va->core.size(), vb->core.size()); ++i) {
    // Missing core parts count as zero, so "3.1" equals "3.1.0", and "3.10.0" > "3.9.2" since 10 >
    // 9.
    unsigned long x = i < va->core.size() ? va->core[i] : 0, y = i < vb->core.size() ? vb->core[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return comparePre(va->pre, vb->pre);
}

bool isNewerVersion(std::string_view candidate, std::string_view running) {
  auto order = compareVersions(candidate, running);
  return order && *order > 0;
}

std::string signedVersion(std::string_view trustedComment) {
  for (auto word : split(trustedComment, ' ')) {
    // Words are split on single spaces; "signed version:3.1.0" yields "3.1.0".
    if (word.starts_with("version:")) return std::string(word.substr(8));
  }
  return {};
}

std::string updatePlatform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

UpdateManifest parseUpdateManifest(std::string_view body, std::string_view platform) {
  auto json = parseJson(body);
  if (!json || !json->is_object()) throw std::runtime_error("the update manifest is not a JSON object");
  UpdateManifest m;
  m.version = text(*json, "version");
  m.notes = text(*json, "notes");
  m.date = text(*json, "date");
  if (!parseVersion(m.version)) throw std::runtime_error("the update manifest names no valid version");
  auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[std::string(platform)].is_object()) {
    throw std::runtime_error("the update manifest has no bundle for " + std::string(platform));
  }
  const Json& entry = (*platforms)[std::string(platform)];
  m.url = text(entry, "url");
  m.signature = text(entry, "signature");
  // Only the version, url and signature are checked; notes and date may be empty.
  if (!(m.url.starts_with("https://") || m.url.starts_with("http://"))) {
    throw std::runtime_error("the update manifest's bundle address is not an http(s) address");
  }
  if (m.signature.empty()) throw std::runtime_error("the update manifest's bundle has no signature");
  return m;
}

}  // namespace zv::host
