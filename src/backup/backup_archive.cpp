/*
 * Produces backup archives. snapshotDatabase copies the database with VACUUM INTO, and TarGzWriter
 * streams a ustar tar through gzip in 64 KiB pieces. writeBackupArchive lays out the manifest, the
 * snapshot and the images folder. backupDataDir chains the two steps and removes the temporary
 * snapshot whatever the outcome. Failures surface as std::runtime_error, with "ENOSPC: " prefixed
 * when the disk or quota is full. Each function removes its own partial output before rethrowing.
 */
#include "backup/backup_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "storage/sqlite.hpp"
#include "util/private_files.hpp"

namespace zv::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;

// Callers can recognise a full disk by the message prefix alone. Both a full device and an
// exceeded quota get it.
[[noreturn]] void failWith(int error, const std::string& what) {
  std::string code = (error == ENOSPC || error == EDQUOT) ? "ENOSPC: " : "";
  throw std::runtime_error(code + what + ": " + std::strerror(error));
}

// Tar in ustar form, long names as GNU 'L' records (which the bundle reader knows).
class TarGzWriter {
 public:
  // O_EXCL refuses an existing file and O_NOFOLLOW refuses a link as the last component, so the
  // archive is always a new 0600 file. Once gzdopen succeeds, gzclose owns the descriptor, so it
  // is closed by hand only on failure.
  explicit TarGzWriter(const fs::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) failWith(errno, "cannot create " + path.string());
    gz_ = gzdopen(fd, "wb6");
    if (!gz_) {
      ::close(fd);
      throw std::runtime_error("cannot start compressing " + path.string());
    }
    gzbuffer(gz_, 1 << 16);
  }
  // The destructor closes without reporting errors. Only finish reports a failed close, and a
  // writer abandoned by an exception leaves a truncated file for the caller to remove.
  ~TarGzWriter() {
    if (gz_) gzclose(gz_);
  }
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  void directory(const std::string& name) { header(name + "/", '5', 0755, 0); }

  void text(const std::string& name, const std::string& data) {
    header(name, '0', 0600, data.size());
    write(data.data(), data.size());
    pad(data.size());
  }

  // The header announces the size taken from fstat, so exactly that many bytes are copied. A file
  // that shrinks throws. A file that grows is cut at the announced size, which keeps the tar
  // framing intact.
  void file(const std::string& name, const fs::path& source) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) failWith(errno, "cannot read " + source.string());
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) failWith(errno, "cannot read " + source.string());
    auto size = static_cast<std::uint64_t>(st.st_size);
    header(name, '0', 0600, size);
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = size;
    while (left > 0) {
      ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failWith(errno, "cannot read " + source.string());
      if (n == 0) throw std::runtime_error(source.string() + " shrank while it was read");
      write(buffer.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    pad(size);
  }

  // Two zero blocks end the tar. `gz_` is cleared before gzclose, so the destructor does not close
  // the file a second time even when gzclose fails.
  void finish() {
    char zeros[kBlock * 2] = {};
    write(zeros, sizeof zeros);
    gzFile gz = gz_;
    gz_ = nullptr;
    int rc = gzclose(gz);
    if (rc != Z_OK) failWith(rc == Z_ERRNO ? errno : EIO, "cannot write " + path_.string());
  }

 private:
  // The size field holds 11 octal digits, so the largest size is 2^33 − 1. A name longer than 99
  // bytes is written first as an 'L' record whose body is the name plus NUL. The header that
  // follows then keeps only the first 99 bytes of the name.
  void header(const std::string& name, char type, unsigned mode, std::uint64_t size) {
    if (size >= (1ULL << 33)) throw std::runtime_error(name + " is larger than 8 GB");
    if (name.size() > 99) {
      header("././@LongLink", 'L', 0644, name.size() + 1);
      writeLongName(name);
    }
    unsigned char block[kBlock] = {};
    std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char*>(block) + 100, 8, "%07o", mode);
    std::snprintf(reinterpret_cast<char*>(block) + 108, 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(block) + 116, 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(block) + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(block) + 136, 12, "%011llo", static_cast<unsigned long long>(::time(nullptr)));
    block[156] = static_cast<unsigned char>(type);
    std::memcpy(block + 257, "ustar", 6);
    std::memcpy(block + 263, "00", 2);
    // The checksum is summed with its own field filled with spaces. It is then stored as six octal
    // digits, a NUL and a space.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(reinterpret_cast<char*>(block) + 148, 8, "%06o", sum);
    block[155] = ' ';
    write(block, kBlock);
  }

  void writeLongName(const std::string& name) {
    write(name.c_str(), name.size() + 1);
    pad(name.size() + 1);
  }

  // Pads data to the next 512-byte boundary: a 700-byte body leaves 188, so 324 zero bytes follow.
  // An exact multiple gets no padding.
  void pad(std::uint64_t size) {
    static const char zeros[kBlock] = {};
    auto rest = static_cast<std::size_t>(size % kBlock);
    if (rest) write(zeros, kBlock - rest);
  }

  // gzwrite takes an unsigned length, so data goes in pieces of at most 1 MiB. A short write turns
  // gzerror's errno, or EIO, into the thrown message.
  void write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      auto n = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20));
      if (gzwrite(gz_, p, n) != static_cast<int>(n)) {
        int errnum = 0;
        gzerror(gz_, &errnum);
        failWith(errnum == Z_ERRNO ? errno : EIO, "cannot write " + path_.string());
      }
      p += n;
      size -= n;
    }
  }

  fs::path path_;
  gzFile gz_ = nullptr;
};

}  // namespace

// The source is opened without create, so a missing database is an error rather than an empty
// copy. On a SQLite failure the partial target is removed before rethrowing as runtime_error.
void snapshotDatabase(const fs::path& databasePath, const fs::path& target) {
  try {
    sql::Database source(databasePath.string(), /*create=*/false);
    files::makePrivateFile(target.string());  // VACUUM INTO fills an empty file and keeps its mode
    sql::Statement st(source, "VACUUM INTO ?");
    st.bind(1, target.string());
    st.run();
  } catch (const sql::SqliteError& e) {
    std::error_code ec;
    fs::remove(target, ec);
    bool full = (e.code & 0xff) == 13;  // SQLITE_FULL
    throw std::runtime_error(std::string(full ? "ENOSPC: " : "") + "cannot copy the database: " + e.what());
  }
}

void writeBackupArchive(const fs::path& databaseSnapshot, const fs::path& imagesDir, const std::string& manifest,
                        const fs::path& archive) {
  // The archive holds, in order: the top folder, manifest.json, data/, data/zentrova.db, then
  // data/images/ and its contents if that folder exists.
  std::string top = kArchiveTop, data = top + "/" + kArchiveDataFolder;
  try {
    TarGzWriter tar(archive);
    tar.directory(top);
    tar.text(top + "/manifest.json", manifest);
    tar.directory(data);
    tar.file(data + "/zentrova.db", databaseSnapshot);
    std::error_code ec;
    if (fs::is_directory(imagesDir, ec)) {
      tar.directory(data + "/images");
      // Only regular files: a link in the images folder could point anywhere.
      for (auto it = fs::recursive_directory_iterator(imagesDir); it != fs::recursive_directory_iterator(); ++it) {
        auto status = it->symlink_status();
        // Paths are made relative to the images folder in '/' form. For example, imagesDir/a/b.png
        // becomes "data/images/a/b.png".
        std::string rel = fs::relative(it->path(), imagesDir).generic_string();
        if (fs::is_directory(status)) tar.directory(data + "/images/" + rel);
        else if (fs::is_regular_file(status)) tar.file(data + "/images/" + rel, it->path());
      }
    }
    tar.finish();
  } catch (...) {
    std::error_code ec;
    fs::remove(archive, ec);
    throw;
  }
}

void backupDataDir(const fs::path& dataDir, const fs::path& workDir, const std::string& manifest,
                   const fs::path& archive) {
  // The snapshot name is derived from the archive's file name. A stale copy is removed first,
  // because snapshotDatabase needs the target to be absent.
  fs::path snapshot = workDir / (archive.filename().string() + ".db");
  std::error_code ec;
  fs::remove(snapshot, ec);
  snapshotDatabase(dataDir / "zentrova.db", snapshot);
  try {
    writeBackupArchive(snapshot, dataDir / "images", manifest, archive);
  } catch (...) {
    fs::remove(snapshot, ec);
    throw;
  }
  fs::remove(snapshot, ec);
}

}  // namespace zv::backup
