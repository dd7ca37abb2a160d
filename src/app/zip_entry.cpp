/*
 * Reads one file out of a zip archive straight from disk. findDirectory locates the end record in
 * the file's tail, following the zip64 locator when the 32-bit fields are saturated. readZipEntry
 * then walks the central directory and picks the matching entry, reading its local header only to
 * find where the data starts. Stored data is read whole, and deflated data is inflated chunk by
 * chunk under the byte cap. The result must match both the directory's size and its CRC. Every
 * failure comes back as a ZipRead carrying a problem kind and a short detail, never as an
 * exception.
 */
#include "app/zip_entry.hpp"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

namespace zv::app {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
// A directory this large would list millions of files; no export comes near it.
constexpr std::uint64_t kMaxDirectory = 256ull << 20;

// Little-endian reads from a byte string. Callers bound-check first, so the bytes up to `at + 1`
// (or `+ 3`, `+ 7`) must exist. u32 and u64 each join two narrower reads, low half first.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(const std::string& b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

// Builds a failed result. Its `data` stays empty, so callers test `problem` rather than the data.
ZipRead fail(ZipProblem problem, std::string detail) {
  ZipRead r;
  r.problem = problem;
  r.detail = std::move(detail);
  return r;
}

class Reader {
 public:
  // `ok_` needs both an open stream and a known size. Every later bounds check relies on `size_`
  // from the filesystem rather than on what the stream reports.
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    ok_ = in_.good() && !ec;
  }
  bool ok() const { return ok_; }
  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `at`, or nullopt when the file is shorter.
  std::optional<std::string> read(std::uint64_t at, std::uint64_t n) {
    // The second test is written as a subtraction so that a huge `n` cannot overflow. For example,
    // with size 100, at 90 and n 20, the test is 20 > 10, so the result is nullopt.
    if (at > size_ || n > size_ - at) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    // A previous short read may have set eof or fail bits, which would make the seek and read
    // fail. This call resets them first.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    if (n > 0 && !in_.read(out.data(), static_cast<std::streamsize>(n))) return std::nullopt;
    return out;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

// Filled from one central directory record. The three 64-bit sizes and offsets start as the
// record's 32-bit values and may be replaced by applyZip64Extra.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// Reads at most the fixed end record plus the largest possible comment from the end of the file.
// For a 1000-byte file, tailSize is 1000, so the whole file is scanned.
std::optional<Directory> findDirectory(Reader& file, std::string& why) {
  std::uint64_t tailSize = std::min<std::uint64_t>(file.size(), kEndSize + kMaxComment);
  auto tail = file.read(file.size() - tailSize, tailSize);
  if (!tail || tail->size() < kEndSize) {
    why = "no end of central directory";
    return std::nullopt;
  }
  std::size_t at = std::string::npos;
  // Scans backward from the last spot where a full 22-byte record fits, so the record nearest the
  // end of the file wins. A signature is accepted only if the record plus its trailing comment
  // length (read at offset 20) fits in the tail. This rejects stray signature bytes that claim
  // more than remains.
  for (std::size_t i = tail->size() - kEndSize + 1; i-- > 0;) {
    if (u32(*tail, i) == kEndSig && i + kEndSize + u16(*tail, i + 20) <= tail->size()) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) {
    why = "no end of central directory";
    return std::nullopt;
  }
  // Non-zero disk numbers mean the archive spans several files, which this reader does not follow.
  if (u16(*tail, at + 4) != 0 || u16(*tail, at + 6) != 0) {
    why = "split archive";
    return std::nullopt;
  }
  Directory d{u32(*tail, at + 16), u32(*tail, at + 12), u16(*tail, at + 10)};
  // An all-ones 32-bit or 16-bit value means the real value is stored in the zip64 end record.
  bool zip64 = d.offset == 0xFFFFFFFF || d.size == 0xFFFFFFFF || d.entries == 0xFFFF;
  if (zip64) {
    // This is the end record's absolute position. The 20-byte zip64 locator sits directly before
    // it, so a record found in the first 20 bytes cannot have one.
    std::uint64_t endPos = file.size() - tailSize + at;
    if (endPos < 20) {
      why = "no zip64 locator";
      return std::nullopt;
    }
    auto locator = file.read(endPos - 20, 20);
    if (!locator || u32(*locator, 0) != kEnd64LocatorSig) {
      why = "no zip64 locator";
      return std::nullopt;
    }
    // The locator's 64-bit field gives the zip64 end record's position. The three values are then
    // read from that record, replacing all of the 32-bit ones.
    auto end64 = file.read(u64(*locator, 8), 56);
    if (!end64 || u32(*end64, 0) != kEnd64Sig) {
      why = "no zip64 end record";
      return std::nullopt;
    }
    d = Directory{u64(*end64, 48), u64(*end64, 40), u64(*end64, 32)};
  }
  // A subtraction-based check, so a forged offset near 2^64 cannot wrap around and pass.
  if (d.offset > file.size() || d.size > file.size() - d.offset) {
    why = "central directory outside the file";
    return std::nullopt;
  }
  if (d.size > kMaxDirectory) {
    why = "central directory too large";
    return std::nullopt;
  }
  return d;
}

// Fills the 0xFFFFFFFF fields of an entry from its zip64 extra field.
bool applyZip64Extra(Entry& e, const std::string& extra, bool wantSize, bool wantCompressed, bool wantOffset) {
  // Walks the extra field as blocks, each with a 4-byte header of id and length. Only block 1 is
  // used. Its 64-bit values appear in the order size, compressed size, offset, and only for the
  // fields flagged as wanted. The function returns false if a block runs past the field or a
  // wanted value is missing. With no block 1, it succeeds only when nothing was wanted.
  std::size_t i = 0;
  while (i + 4 <= extra.size()) {
    std::uint16_t id = u16(extra, i);
    std::uint16_t len = u16(extra, i + 2);
    if (i + 4 + len > extra.size()) return false;
    if (id == 0x0001) {
      std::size_t p = i + 4, end = i + 4 + len;
      auto take = [&](std::uint64_t& field) {
        if (p + 8 > end) return false;
        field = u64(extra, p);
        p += 8;
        return true;
      };
      if (wantSize && !take(e.size)) return false;
      if (wantCompressed && !take(e.compressed)) return false;
      if (wantOffset && !take(e.localOffset)) return false;
      return true;
    }
    i += 4 + len;
  }
  return !wantSize && !wantCompressed && !wantOffset;
}

// Both slash kinds count as separators, so "a/b\\c.txt" gives "c.txt".
std::string_view lastSegment(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Counts separators of either kind: "x/y/z.json" has depth 2.
std::size_t depthOf(std::string_view name) { return static_cast<std::size_t>(std::count_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; })); }

}  // namespace

// Matches "PK" followed by bytes 3,4 (a local header) or 5,6 (an end record, as an archive with no
// entries starts with).
bool looksLikeZip(std::string_view head) {
  return head.size() >= 4 && head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

// Flow: find the directory, load it whole (at most kMaxDirectory bytes), choose the entry, check
// its flags, method and declared size, locate its data, then decode and verify.
ZipRead readZipEntry(const std::string& path, std::string_view fileName, std::uint64_t maxBytes) {
  Reader file(path);
  if (!file.ok()) return fail(ZipProblem::unreadable, "cannot open");
  std::string why;
  auto dir = findDirectory(file, why);
  if (!dir) return fail(ZipProblem::broken, why);
  auto listing = file.read(dir->offset, dir->size);
  if (!listing) return fail(ZipProblem::broken, "central directory cut short");

  std::optional<Entry> chosen;
  std::size_t at = 0;
  // The loop trusts the entry count from the end record, but each record is bounds-checked against
  // the loaded listing. A count larger than the real listing therefore ends in "bad directory
  // entry".
  for (std::uint64_t n = 0; n < dir->entries; ++n) {
    if (at + 46 > listing->size() || u32(*listing, at) != kCentralSig) return fail(ZipProblem::broken, "bad directory entry");
    Entry e;
    e.flags = u16(*listing, at + 8);
    e.method = u16(*listing, at + 10);
    e.crc = u32(*listing, at + 16);
    e.compressed = u32(*listing, at + 20);
    e.size = u32(*listing, at + 24);
    std::size_t nameLen = u16(*listing, at + 28), extraLen = u16(*listing, at + 30), commentLen = u16(*listing, at + 32);
    e.localOffset = u32(*listing, at + 42);
    if (at + 46 + nameLen + extraLen + commentLen > listing->size()) return fail(ZipProblem::broken, "bad directory entry");
    e.name = listing->substr(at + 46, nameLen);
    std::string extra = listing->substr(at + 46 + nameLen, extraLen);
    at += 46 + nameLen + extraLen + commentLen;
    // Non-matching entries are skipped before their zip64 field is parsed. A malformed extra field
    // on some other entry therefore does not fail the read.
    if (lastSegment(e.name) != fileName) continue;
    if (!applyZip64Extra(e, extra, e.size == 0xFFFFFFFF, e.compressed == 0xFFFFFFFF, e.localOffset == 0xFFFFFFFF))
      return fail(ZipProblem::broken, "bad zip64 field");
    // The shallowest match wins, and ties keep the earlier entry. For example, "data.json" (depth
    // 0) beats "export/data.json" (depth 1).
    if (!chosen || depthOf(e.name) < depthOf(chosen->name)) chosen = std::move(e);
  }
  if (!chosen) return fail(ZipProblem::missing, std::string(fileName) + " not in the archive");
  const Entry& e = *chosen;
  if (e.flags & 0x1) return fail(ZipProblem::unsupported, "encrypted entry");
  if (e.method != 0 && e.method != 8) return fail(ZipProblem::unsupported, "compression method " + std::to_string(e.method));
  // An early refusal based on the declared size. The inflate loop still enforces `maxBytes` on the
  // real output, whatever the header says.
  if (e.size > maxBytes) return fail(ZipProblem::tooLarge, "entry of " + std::to_string(e.size) + " bytes");

  auto local = file.read(e.localOffset, 30);
  if (!local || u32(*local, 0) != kLocalSig) return fail(ZipProblem::broken, "bad local header");
  // The local header has its own name and extra lengths, which may differ from the central
  // record's. They are added to the fixed 30 bytes to find where the data starts.
  std::uint64_t dataAt = e.localOffset + 30 + u16(*local, 26) + u16(*local, 28);
  // Overflow-safe bounds check, so the compressed bytes must lie entirely inside the file.
  if (dataAt > file.size() || e.compressed > file.size() - dataAt) return fail(ZipProblem::broken, "entry data cut short");

  ZipRead out;
  std::uint64_t done = 0;
  constexpr std::uint64_t kChunk = 1 << 20;
  if (e.method == 0) {
    // A stored entry is copied verbatim, so its two sizes must agree before `e.size` bytes are
    // read.
    if (e.compressed != e.size) return fail(ZipProblem::broken, "stored sizes differ");
    auto bytes = file.read(dataAt, e.size);
    if (!bytes) return fail(ZipProblem::broken, "entry data cut short");
    out.data = std::move(*bytes);
  } else {
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header, which is how zip entries store
    // it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(ZipProblem::broken, "inflate init");
    // The guard releases the inflate state on every return path, including the early failures
    // below.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    std::string buffer(kChunk, '\0');
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // Input is refilled only after zlib has consumed the previous chunk, at most 1 MiB at a
      // time. Running out of compressed bytes before the stream ends counts as damage.
      if (z.avail_in == 0) {
        if (done >= e.compressed) return fail(ZipProblem::broken, "deflate data cut short");
        auto chunk = file.read(dataAt + done, std::min(kChunk, e.compressed - done));
        if (!chunk) return fail(ZipProblem::broken, "entry data cut short");
        done += chunk->size();
        // Swapping keeps the chunk's bytes alive in `buffer` for as long as `next_in` points into
        // them.
        buffer.swap(*chunk);
        z.next_in = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_in = static_cast<uInt>(buffer.size());
      }
      // Each inflate call produces at most 64 KiB. The cap is checked before appending, so
      // `out.data` never exceeds `maxBytes` even for a highly compressible entry.
      char window[64 * 1024];
      z.next_out = reinterpret_cast<Bytef*>(window);
      z.avail_out = sizeof window;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return fail(ZipProblem::broken, "deflate data damaged");
      std::size_t produced = sizeof window - z.avail_out;
      if (out.data.size() + produced > maxBytes) return fail(ZipProblem::tooLarge, "entry inflates past the cap");
      out.data.append(window, produced);
    }
  }
  // Catches a stream that ended early, or a directory that declares a different size than the data
  // holds.
  if (out.data.size() != e.size) return fail(ZipProblem::broken, "entry size differs from its directory");
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a uInt length, so large outputs are fed in pieces of half the uInt maximum,
  // continuing from the running value.
  for (std::size_t i = 0; i < out.data.size(); i += std::numeric_limits<uInt>::max() / 2) {
    uInt n = static_cast<uInt>(std::min<std::size_t>(out.data.size() - i, std::numeric_limits<uInt>::max() / 2));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data.data() + i), n);
  }
  if (crc != e.crc) return fail(ZipProblem::broken, "CRC mismatch");
  return out;
}

}  // namespace zv::app
