#pragma once
// The image store seen by request assembly: name, media type and bytes of a stored image.
#include "engine/request_assembly.hpp"

namespace zv::storage {
struct ImageStore;
}

namespace zv::engine {

// Reads file or inline bytes through the image store; unknown ids give nothing.
ImageLookup imageLookupFor(storage::ImageStore& images);

}  // namespace zv::engine
