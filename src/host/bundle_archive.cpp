/*
 * Reads a gzip-compressed tar archive with TarReader and turns its headers into checked
 * BundleEntry records in walk. The records are either only listed (checkBundle) or one folder of
 * them is written to disk (unpackBundle). walk refuses entries outside the single top folder,
 * paths with ".." or a leading "/", links leading out of the tree or passed through by later
 * entries, unsupported entry types, and oversize archives, throwing std::runtime_error prefixed
 * "bundle: ". unpackBundle walks the archive twice, checking it fully before writing anything.
 */
#include "host/bundle_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

namespace zv::host {

namespace fs = std::filesystem;

namespace {

// Tar headers and data occupy 512-byte blocks, and data is padded up to a whole block.
constexpr std::size_t kBlock = 512;
// These caps on total file data, entry count and the size of pax or long-name records bound the
// memory and disk a malformed archive can make the reader use.
constexpr std::uint64_t kMaxTotalSize = 4ULL << 30;  // a bundle is tens of megabytes
constexpr std::size_t kMaxEntries = 100000;
constexpr std::uint64_t kMaxHeaderData = 1 << 20;  // pax records and long names

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error("bundle: " + message); }

// Header fields are NUL-terminated only when shorter than their width, so strnlen keeps a full
// 100-byte name from running past the field.
std::string field(const char* data, std::size_t size) { return std::string(data, strnlen(data, size)); }

// Parses a tar numeric field: leading spaces are skipped, then octal digits are read up to the
// first other byte, so "0000644\0" gives 420. A set high bit marks the base-256 form, which is
// refused.
std::uint64_t octal(const char* data, std::size_t size) {
  if (static_cast<unsigned char>(data[0]) & 0x80) fail("an entry is too large");
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && data[i] == ' ') ++i;
  for (; i < size && data[i] >= '0' && data[i] <= '7'; ++i) value = value * 8 + static_cast<std::uint64_t>(data[i] - '0');
  return value;
}

// The tar checksum is the sum of all 512 header bytes as unsigned values, with the 8-byte checksum
// field itself counted as spaces.
bool checksumMatches(const unsigned char* block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return sum == octal(reinterpret_cast<const char*>(block) + 148, 8);
}

// Splits a relative path into components, dropping "." and empty ones; refuses
// absolute paths and "..".
std::vector<std::string> components(std::string_view path, std::string_view what) {
  if (path.starts_with('/')) fail(std::string(what) + " is an absolute path: " + std::string(path));
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs while start <= size, so the last part after the final slash is still visited;
  // empty parts are dropped below. For example "a/./b//c" gives [a, b, c].
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") fail(std::string(what) + " contains '..': " + std::string(path));
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether `target`, read from the folder `linkDir` (components below the tree's root),
// stays inside the tree.
bool linkStaysInside(const std::vector<std::string>& linkDir, std::string_view target) {
  // An empty or absolute target is never accepted.
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> at = linkDir;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    // Each ".." pops one folder, and popping above the root fails. From [lib, x], "../../y"
    // reaches [y] and passes, while "../../../y" fails.
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

// A sequential reader over a gzFile that it owns and closes. After each next() the caller must
// consume that member's data, read or skipped, before the next header can be read.
class TarReader {
 public:
  explicit TarReader(const fs::path& path) : gz_(gzopen(path.c_str(), "rb")) {
    if (!gz_) fail("cannot open " + path.string());
    gzbuffer(gz_, 1 << 16);
  }
  ~TarReader() { gzclose(gz_); }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  struct Raw {
    char type;
    std::string path;
    std::string linkTarget;
    std::uint32_t mode;
    std::uint64_t size;
  };

  // The next member (pax and GNU long-name records applied), or nullopt at the end.
  std::optional<Raw> next() {
    std::optional<std::string> paxPath, paxLink, longName, longLink;
    std::optional<std::uint64_t> paxSize;
    for (;;) {
      unsigned char block[kBlock];
      // End of file exactly at a header boundary ends the archive quietly; a cut inside a block
      // throws instead.
      if (!readExactly(block, kBlock, /*endAllowed=*/true)) return std::nullopt;
      // An all-zero block is the tar end-of-archive marker; nothing after it is read.
      if (std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; })) return std::nullopt;
      if (!checksumMatches(block)) fail("a header is damaged");
      const char* h = reinterpret_cast<const char*>(block);
      // Offsets follow the ustar header layout: name at 0, mode at 100, size at 124, type at 156,
      // link name at 157, magic at 257, prefix at 345.
      Raw raw{h[156], field(h, 100), field(h + 157, 100), static_cast<std::uint32_t>(octal(h + 100, 8)), octal(h + 124, 12)};
      if (std::memcmp(h + 257, "ustar", 5) == 0) {
        std::string prefix = field(h + 345, 155);
        // ustar splits long paths into a prefix and a name, which are joined here with "/".
        if (!prefix.empty()) raw.path = prefix + "/" + raw.path;
      }
      // Extension records apply to the member that follows: pax x records are parsed, global g
      // records are skipped, and L and K carry GNU long names and link targets. Control then loops
      // to read the real header.
      switch (raw.type) {
        case 'x': parsePax(readData(raw.size), paxPath, paxLink, paxSize); continue;
        case 'g': readData(raw.size); continue;
        case 'L': longName = trimNul(readData(raw.size)); continue;
        case 'K': longLink = trimNul(readData(raw.size)); continue;
        default: break;
      }
      if (longName) raw.path = *longName;
      if (longLink) raw.linkTarget = *longLink;
      // Pax values are applied after the GNU long names, so pax wins when both are present.
      if (paxPath) raw.path = *paxPath;
      if (paxLink) raw.linkTarget = *paxLink;
      if (paxSize) raw.size = *paxSize;
      return raw;
    }
  }

  // The member's data, read in pieces (or skipped when `sink` is empty).
  void consume(std::uint64_t size, const std::function<void(const char*, std::size_t)>& sink) {
    char buffer[1 << 16];
    // Data fills whole blocks; for example, size 1000 reads 1024 bytes.
    std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    std::uint64_t left = padded;
    while (left > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
      readExactly(buffer, n, false);
      std::uint64_t used = padded - left;
      // used counts the bytes read before this piece, and the sink gets only the part below size,
      // so padding never reaches it.
      if (sink && used < size) sink(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(n, size - used)));
      left -= n;
    }
  }

 private:
  bool readExactly(void* out, std::size_t size, bool endAllowed) {
    std::size_t got = 0;
    while (got < size) {
      int n = gzread(gz_, static_cast<char*>(out) + got, static_cast<unsigned>(size - got));
      if (n < 0) fail("the archive is damaged");
      if (n == 0) {
        // Only a read that got nothing at all may report the end; a partial block means the
        // archive is cut short.
        if (endAllowed && got == 0) return false;
        fail("the archive is cut short");
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string readData(std::uint64_t size) {
    // Only header records are read into memory here, so they are capped at 1 MiB.
    if (size > kMaxHeaderData) fail("a header record is too large");
    std::string out;
    consume(size, [&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
  }

  // GNU long-name data ends with a NUL, which is cut off here.
  static std::string trimNul(std::string s) {
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
  }

  // Pax records have the form "<length> <key>=<value>\n", where length counts the whole record
  // including its digits and the newline; for example "12 path=a/b\n". Keys other than path,
  // linkpath and size are ignored.
  static void parsePax(const std::string& data, std::optional<std::string>& path, std::optional<std::string>& link,
                       std::optional<std::uint64_t>& size) {
    std::size_t at = 0;
    while (at < data.size()) {
      auto space = data.find(' ', at);
      if (space == std::string::npos) fail("a pax header is damaged");
      std::size_t length = std::strtoull(data.c_str() + at, nullptr, 10);
      if (length == 0 || at + length > data.size() || data[at + length - 1] != '\n') fail("a pax header is damaged");
      std::string record = data.substr(space + 1, at + length - 1 - space - 1);
      auto eq = record.find('=');
      if (eq != std::string::npos) {
        std::string key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") path = value;
        else if (key == "linkpath") link = value;
        else if (key == "size") size = std::strtoull(value.c_str(), nullptr, 10);
      }
      at += length;
    }
  }

  gzFile gz_;
};

using DataSink = std::function<void(const char*, std::size_t)>;
// Reads the current entry's data into a sink; an entry whose data is not read is skipped.
using ReadData = std::function<void(const DataSink&)>;

// Walks the archive, checking every entry before `onEntry` sees it.
std::vector<BundleEntry> walk(const fs::path& archive,
                              const std::function<void(const BundleEntry&, const ReadData&)>& onEntry) {
  TarReader reader(archive);
  std::vector<BundleEntry> entries;
  // top holds the first entry's first path component, and every later entry must share it.
  std::optional<std::string> top;
  // Holds the paths, top folder dropped, of symlinks accepted so far.
  std::set<std::string> links;
  std::uint64_t total = 0;
  while (auto raw = reader.next()) {
    if (entries.size() >= kMaxEntries) fail("too many entries");
    auto parts = components(raw->path, "an entry");
    if (parts.empty()) fail("an entry has no name");
    if (!top) top = parts[0];
    if (parts[0] != *top) fail("entries lie outside the bundle's top folder: " + raw->path);

    BundleEntry entry;
    // The path drops the top folder, so the top folder's own entry gets an empty path.
    entry.path = joinPath(parts, 1);
    // Only permission bits are kept.
    entry.mode = raw->mode & 0777;
    switch (raw->type) {
      // Types '0', NUL and '7' are read as plain files. Only files carry a size, so directories
      // and links add nothing to the total.
      case '0': case '\0': case '7': entry.type = BundleEntry::Type::file; entry.size = raw->size; break;
      case '5': entry.type = BundleEntry::Type::directory; break;
      case '2': entry.type = BundleEntry::Type::symlink; entry.linkTarget = raw->linkTarget; break;
      case '1': fail("hard links are not accepted: " + raw->path);
      case '3': case '4': fail("device files are not accepted: " + raw->path);
      case '6': fail("pipes are not accepted: " + raw->path);
      default: fail(std::string("unsupported entry type '") + raw->type + "': " + raw->path);
    }
    // The top folder's own entry is checked and its data skipped, but it is not returned.
    if (entry.path.empty()) {
      if (entry.type != BundleEntry::Type::directory) fail("the top folder is not a folder");
      reader.consume(raw->size, nullptr);
      continue;
    }
    // Nothing may be written through a link the archive made.
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (links.count(joinPath(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(i)), 1))) {
        fail("an entry lies behind a link: " + raw->path);
      }
    }
    if (entry.type == BundleEntry::Type::symlink) {
      // The link is resolved from its own folder: its path without the top folder and without its
      // last component.
      std::vector<std::string> dir(parts.begin() + 1, parts.end() - 1);
      if (!linkStaysInside(dir, entry.linkTarget)) fail("a link points out of the tree: " + raw->path + " -> " + entry.linkTarget);
      links.insert(entry.path);
    }
    total += entry.size;
    // The total adds declared sizes before any data is read, so an oversize archive fails early.
    if (total > kMaxTotalSize) fail("the unpacked tree is too large");
    bool consumed = false;
    // onEntry may read the data through this callback; whatever it leaves is skipped afterwards,
    // so the reader stays aligned on the next header.
    onEntry(entry, [&](const DataSink& sink) {
      reader.consume(raw->size, sink);
      consumed = true;
    });
    if (!consumed) reader.consume(raw->size, nullptr);
    entries.push_back(std::move(entry));
  }
  if (!top) fail("the archive is empty");
  return entries;
}

// Closes the descriptor when its scope ends, including when fail throws from inside the write
// loop.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The callback reads nothing, so every header is checked and all data is skipped.
std::vector<BundleEntry> checkBundle(const fs::path& archive) {
  return walk(archive, [](const BundleEntry&, const ReadData&) {});
}

void unpackBundle(const fs::path& archive, std::string_view subtree, const fs::path& destination) {
  // A bad entry anywhere in the archive stops the unpack here, before the destination folder is
  // made.
  checkBundle(archive);
  auto base = components(subtree, "the folder to unpack");
  // The trailing slash makes the match whole-folder: "lib/z" matches "lib/z/x" but not "lib/zz/x",
  // and the subtree's own entry is not matched.
  std::string prefix = joinPath(base) + "/";
  std::error_code ec;
  // symlink_status makes a dangling link at the destination count as existing; ec keeps the lookup
  // from throwing.
  if (fs::exists(fs::symlink_status(destination, ec))) fail("the unpack folder exists already: " + destination.string());
  fs::create_directories(destination);
  bool any = false;
  walk(archive, [&](const BundleEntry& entry, const ReadData& readData) {
    if (!entry.path.starts_with(prefix)) return;
    std::string rel = entry.path.substr(prefix.size());
    fs::path target = destination / rel;
    any = true;
    switch (entry.type) {
      case BundleEntry::Type::directory:
        fs::create_directories(target);
        break;
      case BundleEntry::Type::symlink: {
        auto parts = components(rel, "an entry");
        // The link is checked again, relative to the subtree, because a link can stay inside the
        // whole tree and still leave subtree.
        if (!linkStaysInside(std::vector<std::string>(parts.begin(), parts.end() - 1), entry.linkTarget)) {
          fail("a link points out of " + std::string(subtree) + ": " + entry.path);
        }
        fs::create_directories(target.parent_path());
        fs::create_symlink(entry.linkTarget, target);
        break;
      }
      case BundleEntry::Type::file: {
        fs::create_directories(target.parent_path());
        // Only whether any execute bit was set survives: files are created 0755 or 0644, before
        // the umask applies.
        mode_t mode = (entry.mode & 0111) ? 0755 : 0644;
        // O_EXCL together with O_NOFOLLOW refuses an existing file or a link at the target, so
        // nothing is written through a link created earlier in this unpack.
        Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (out.fd < 0) fail("cannot write " + target.string() + ": " + std::strerror(errno));
        readData([&](const char* p, std::size_t n) {
          while (n > 0) {
            // write may be partial; the loop advances by the bytes written and retries on EINTR.
            ssize_t w = ::write(out.fd, p, n);
            if (w < 0) {
              if (errno == EINTR) continue;
              fail("cannot write " + target.string() + ": " + std::strerror(errno));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
          }
        });
        // Each file is flushed to disk before the walk moves on.
        if (::fsync(out.fd) != 0) fail("cannot write " + target.string() + ": " + std::strerror(errno));
        break;
      }
    }
  });
  // No entry lay under the subtree's prefix.
  if (!any) fail("the bundle holds no " + std::string(subtree));
}

}  // namespace zv::host
