#pragma once
// The largest frame a window may send the bridge. Every answer and notification must fit a
// transport's send queue, so what a window can store stays well below it; larger frames are
// refused with an error naming the limit instead of being stored and then dropping every
// window.
#include <cstddef>

namespace zv {

inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;

}  // namespace zv
