/*
 * Adapts the image store into the ImageLookup used by request assembly, taking name and type from
 * the record and bytes from readImage. The store is captured by reference.
 */
#include "engine/image_lookup.hpp"

#include "storage/image_store.hpp"

namespace zv::engine {

ImageLookup imageLookupFor(storage::ImageStore& images) {
  return [&images](std::int64_t id) -> std::optional<StoredImage> {
    auto record = images.data.findById(id);
    // An unknown id gives nothing. A record without readable bytes still yields name and type,
    // with empty bytes.
    if (!record) return std::nullopt;
    StoredImage out;
    out.name = record->value("name", std::string());
    out.mimeType = record->value("mimeType", std::string());
    if (auto bytes = images.data.readImage(id)) {
      out.bytes = std::move(bytes->bytes);
      // The media type read with the bytes wins over the record's, unless it is empty.
      if (!bytes->mimeType.empty()) out.mimeType = bytes->mimeType;
    }
    return out;
  };
}

}  // namespace zv::engine
