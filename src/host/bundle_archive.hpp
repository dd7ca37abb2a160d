#pragma once
// Update bundles: gzip-compressed tar archives of an install tree under one top folder.
// Every entry is checked before anything is written: no absolute paths, no "..", no
// links that point out of the tree (or entries reached through a link), no hard links,
// devices or pipes. Failures throw std::runtime_error naming the entry.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::host {

struct BundleEntry {
  enum class Type { file, directory, symlink };
  Type type = Type::file;
  std::string path;  // relative, normalised, below the top folder
  std::string linkTarget;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};

// Reads and checks the whole archive; returns its entries without the top folder.
std::vector<BundleEntry> checkBundle(const std::filesystem::path& archive);

// Checks the archive, then writes the entries under `subtree` (a folder of the tree,
// e.g. "lib/zentrova") into `destination`, which must not exist yet. Links there must
// also stay inside `subtree`. Throws when `subtree` holds nothing.
void unpackBundle(const std::filesystem::path& archive, std::string_view subtree,
                  const std::filesystem::path& destination);

}  // namespace zv::host
