/*
 * Builds zip archives in memory. For each ZipFileSpec, makeZip writes a local file header and its
 * body and collects a matching central directory entry. It then appends the directory and the
 * end-of-central-directory record. rawDeflate supplies headerless deflate bodies, put16 and put32
 * write little-endian fields, and writeFile saves the bytes. One lambda writes both headers from
 * the same values, so the local and central entries agree even when they lie.
 */
#pragma once
// Writes small zip archives for the import tests, with knobs to break them the ways a
// damaged or hostile archive would.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zv::app::test {

struct ZipFileSpec {
  std::string name;
  std::string data;
  // false stores the data as it is (method 0); true deflates it (method 8).
  bool deflate = true;
  // Written into both headers; bit 0 marks the entry as encrypted.
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> claimedSize{};  // the size written in the headers, when it lies
  // Flips the low 16 bits of the true CRC-32, so the check fails on reading.
  bool badCrc = false;
};

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string rawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib emit raw deflate with no zlib header or checksum, the form zip
  // bodies take. 9 is the highest compression level and 8 the memory level.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so that one Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string makeZip(const std::vector<ZipFileSpec>& files) {
  std::string out, directory;
  for (const auto& f : files) {
    std::string body = f.deflate ? rawDeflate(f.data) : f.data;
    // The CRC covers the uncompressed data, as zip requires.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size())));
    if (f.badCrc) crc ^= 0xFFFF;
    std::uint32_t size = f.claimedSize.value_or(static_cast<std::uint32_t>(f.data.size()));
    // Where this entry's local header starts; the central entry records it.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& h, bool central) {
      put32(h, central ? 0x02014b50 : 0x04034b50);
      // Only the central entry carries "version made by" ahead of "version needed" (20, that is
      // 2.0).
      if (central) put16(h, 20);
      put16(h, 20);
      put16(h, f.flags);
      put16(h, f.deflate ? 8 : 0);
      put32(h, 0);  // time and date
      put32(h, crc);
      // The compressed size is always the real one; only the uncompressed size can lie.
      put32(h, static_cast<std::uint32_t>(body.size()));
      put32(h, size);
      put16(h, static_cast<std::uint32_t>(f.name.size()));
      put16(h, 0);
      if (central) {
        // Comment length, disk number, internal attributes, external attributes, then the local
        // header offset.
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put32(h, 0);
        put32(h, offset);
      }
      h += f.name;
    };
    header(out, false);
    out += body;
    header(directory, true);
  }
  std::uint32_t dirOffset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  // Both disk numbers are 0, then this disk's and the total entry counts, the directory size and
  // offset, and a zero comment length.
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(files.size()));
  put16(out, static_cast<std::uint32_t>(files.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, dirOffset);
  put16(out, 0);
  return out;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zv::app::test
