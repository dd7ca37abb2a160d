#pragma once
// Cuts fuzz input into chunks: the first byte seeds the chunk sizes, so chunk
// boundaries land everywhere (inside "\r\n", inside UTF-8, inside tags).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<std::string_view> fuzzChunks(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> out;
  if (size == 0) return out;
  unsigned seed = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 17;
    if (n > rest.size()) n = rest.size();
    out.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}
