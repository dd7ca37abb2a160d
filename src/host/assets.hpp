#pragma once
// The built interface, compiled into the program (gzip-compressed) by the build.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv::host {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js", ...
  std::string_view mime;
  std::string_view gzip;  // gzip-compressed bytes
};

// Defined by the generated asset table.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// "/" maps to "/index.html". Nullptr when there is no such file.
const EmbeddedAsset* findAsset(std::string_view path);

// Inflates gzip data; nullopt when the data is corrupt.
std::optional<std::string> gunzip(std::string_view data);

}  // namespace zv::host
