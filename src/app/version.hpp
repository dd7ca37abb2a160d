/*
 * Product name and version string, shared as compile-time constants.
 */
#pragma once

namespace zv::app {
inline constexpr const char* kProductName = "Zentrova";
inline constexpr const char* kVersion = "3.0.0";
}  // namespace zv::app
