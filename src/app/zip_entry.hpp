#pragma once
// Reads one named file out of a zip archive without extracting anything to disk. Only
// the central directory decides where the entry lies (checked against the file's size);
// only stored and deflated entries are read; the output is capped while inflating, so an
// entry cannot grow past the cap whatever its header claims; the CRC is checked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::app {

enum class ZipProblem {
  unreadable,   // the file cannot be read
  broken,       // not a zip, cut short, or its data does not match its directory
  missing,      // no entry of that name
  tooLarge,     // the entry is larger than the cap
  unsupported,  // encrypted, split over several disks, or an unknown compression
};

struct ZipRead {
  std::string data;  // the entry's bytes when there is no problem
  std::optional<ZipProblem> problem;
  std::string detail;  // a few words for the log
};

// True when `head` starts like a zip archive.
bool looksLikeZip(std::string_view head);

// The shallowest entry whose last path segment is `fileName`, at most `maxBytes` long.
ZipRead readZipEntry(const std::string& path, std::string_view fileName, std::uint64_t maxBytes);

}  // namespace zv::app
