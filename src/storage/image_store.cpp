/*
 * Stores user images either as files under the data directory's images folder (on desktop) or as
 * blobs inside records of zv_files, and keeps a URL-keyed cache of fetched remote images in
 * zv_imageCache. ImageDataService ties the pieces together: adding writes the file through
 * ImageFileService first, then a record holding its relative path, while reading, deleting and
 * address lookups go from the record to the file or the blob. Every stored relative path is
 * resolved through getFullPath, which refuses paths leaving the data directory. The free functions
 * name and write temporary copies for the system viewer.
 */
#include "storage/image_store.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>

#include "storage/text.hpp"
#include "util/log.hpp"
#include "util/percent_encode.hpp"
#include "util/private_files.hpp"

namespace zv::storage {

namespace fs = std::filesystem;

namespace {

const log::Logger logger;  // texts carry their own tags

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Formats the current UTC time as ISO 8601 text with milliseconds: the seconds come from strftime,
// the millisecond part from the epoch count modulo 1000, zero-padded to three digits (7 ms gives
// ".007Z").
std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// Draws n characters from the 36 digits and lowercase letters with a per-thread generator seeded
// once; used to keep temporary directory names apart.
std::string randomSuffix(std::size_t n) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  static const char* chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += chars[rng() % 36];
  return s;
}

// The file is made private before it is opened for writing, so the bytes never sit in a file with
// wider permissions; trunc replaces any earlier content.
void writeFile(const fs::path& path, const std::string& bytes) {
  files::makePrivateFile(path.string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw StoreError("Cannot create " + path.string() + ": " + std::strerror(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing forces buffered bytes out here, so a full disk shows up as a failed stream that can
  // be reported and cleaned up.
  out.flush();
  if (!out) {
    std::error_code ec;
    fs::remove(path, ec);  // no half-written image is left behind
    throw StoreError("Cannot write " + path.string() + " (is the disk full?)");
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StoreError("Cannot read " + path.string() + ": " + std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Callers check is_binary first; this copies the binary payload into a byte string.
std::string bytesOf(const Json& value) {
  const auto& b = value.get_binary();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Json binaryOf(const std::string& bytes) { return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

// Keeps the exception's own text and substitutes the fallback only when that text is empty, so
// each re-thrown StoreError carries a message.
std::string rethrowMessage(const std::exception& e, const char* fallback) {
  std::string m = e.what();
  return m.empty() ? fallback : m;
}

}  // namespace

// Known MIME types win over the name: ("image/jpeg", "a.PNG") gives "jpg", ("", "a.PNG") gives
// "png" from the lower-cased name, ("", "a.tar.gz") gives "gz", and ("", "photo.") falls back to
// "png".
std::string imageExtension(const std::string& mimeType, const std::string& name) {
  static const std::pair<const char*, const char*> table[] = {
      {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},  {"image/png", "png"},     {"image/gif", "gif"},
      {"image/webp", "webp"}, {"image/svg+xml", "svg"}, {"image/bmp", "bmp"}, {"image/tiff", "tiff"},
      {"image/ico", "ico"},  {"image/x-icon", "ico"}};
  for (const auto& [type, ext] : table) {
    if (mimeType == type) return ext;
  }
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size()) {
    std::string ext = name.substr(dot + 1);
    bool ok = true;
    // Only ASCII letters and digits are accepted, so no separator or other unusual character can
    // reach the stored file name through the extension.
    for (char c : ext) ok = ok && std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
    if (ok) return lower(ext);
  }
  return "png";
}

std::string pickImageFileName(const std::string& candidate, const std::string& fallbackBase,
                              const std::string& mimeType, const std::string& defaultExtension) {
  auto sanitise = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // c != 0 keeps a NUL byte out of this branch, because strchr also finds the string's
      // terminator when searching for 0.
      if (std::strchr("\\/:*?\"<>|", c) && c != 0) {
        out += '_';
        ++i;
      } else if (c < 0x80 && std::isspace(c)) {
        out += '_';
        ++i;
      } else {
        // Unicode whitespace (for example U+3000) is replaced too.
        std::size_t len = c < 0xE0 ? (c < 0x80 ? 1 : 2) : (c < 0xF0 ? 3 : 4);
        std::string ch = s.substr(i, len);
        out += isBlank(ch) ? std::string("_") : ch;
        i += len;
      }
    }
    return out;
  };
  // A candidate that trims to empty falls back to the sanitised fallback base, e.g. "   " with
  // fallback "image_5" yields "image_5.png" when no MIME type is given.
  std::string trimmed = trimText(candidate);
  std::string name;
  if (!trimmed.empty()) {
    name = sanitise(trimmed);
  } else {
    std::string base = sanitise(fallbackBase);
    name = base.empty() ? fallbackBase : base;
  }
  // Any dot counts as having an extension, so "my.photo" is returned unchanged and no MIME-derived
  // extension is added.
  if (name.find('.') != std::string::npos) return name;
  std::string ext;
  auto slash = mimeType.find('/');
  // Traces: "image/svg+xml" gives "svg+xml", cut at "+" to "svg"; "IMAGE/JPEG" gives "jpg";
  // "text/plain" leaves ext empty so defaultExtension is used.
  if (slash != std::string::npos && lower(mimeType.substr(0, slash)) == "image") {
    ext = lower(mimeType.substr(slash + 1));
    auto plus = ext.find('+');
    if (plus != std::string::npos) ext = ext.substr(0, plus);
    if (ext == "jpeg") ext = "jpg";
  }
  if (ext.empty()) ext = defaultExtension;
  return name + "." + ext;
}

// Each call creates its own private directory named from the millisecond time and six random
// characters, so the user's file name can be kept without colliding with earlier copies; the empty
// MIME type means a dotless name gets the default "png".
std::string writeTempImageFile(const std::string& tempDir, const std::string& bytes, const std::string& name) {
  auto now = std::to_string(nowMs());
  fs::path dir = fs::path(tempDir) / ("zentrova-image-" + now + "-" + randomSuffix(6));
  files::makePrivateDir(dir.string());
  std::string fileName = isBlank(name) ? "zentrova_image_" + now : pickImageFileName(name, "zentrova_image_" + now, "");
  fs::path path = dir / fileName;
  writeFile(path, bytes);
  return path.string();
}

// ---- ImageFileService ----

ImageFileService::ImageFileService(std::string dataDir, bool desktop) : dataDir_(std::move(dataDir)), desktop_(desktop) {}

std::string ImageFileService::getImagesDir() const { return (fs::path(dataDir_) / "images").string(); }

void ImageFileService::ensureImagesDir() const {
  try {
    files::makePrivateDir(getImagesDir(), true);
  } catch (const fs::filesystem_error& e) {
    throw StoreError("Cannot create " + getImagesDir() + ": " + e.code().message());
  }
}

// The stored name is a fresh UUID plus extension, so the user's name never reaches the file system
// and two images cannot collide; the returned relative path is what records keep as filePath.
std::string ImageFileService::saveImage(const std::string& bytes, const std::string& name,
                                        const std::string& mimeType) const {
  ensureImagesDir();
  std::string fileName = newUuid() + "." + imageExtension(mimeType, name);
  fs::path full = fs::path(getImagesDir()) / fileName;
  writeFile(full, bytes);
  logger.info("[ImageFileService] 图片已保存: " + full.string());
  return "images/" + fileName;
}

// lexically_normal folds ".." segments without touching the disk, so "images/../../x" becomes
// "../x" and is refused by its first element; absolute and empty paths are refused as well.
std::string ImageFileService::getFullPath(const std::string& relativePath) const {
  fs::path rel(relativePath);
  fs::path normal = rel.lexically_normal();
  if (rel.is_absolute() || normal.empty() || *normal.begin() == "..") {
    throw StoreError("Image path outside the data directory: " + relativePath, StoreError::Kind::data);
  }
  return (fs::path(dataDir_) / normal).string();
}

std::string ImageFileService::readImage(const std::string& relativePath) const {
  return readFile(getFullPath(relativePath));
}

// Does nothing off desktop, where images live as blobs; a missing file is not an error, and any
// failure, including a path refused by getFullPath, is only logged.
void ImageFileService::deleteImage(const std::string& relativePath) const {
  if (!desktop_) return;
  try {
    fs::path full = getFullPath(relativePath);
    std::error_code ec;
    if (fs::exists(full, ec)) {
      // remove reports failure either by returning false or by setting ec; both become a
      // StoreError that the catch below only logs.
      if (!fs::remove(full, ec) || ec) throw StoreError(ec ? ec.message() : "remove failed");
      logger.info("[ImageFileService] 图片已删除: " + full.string());
    }
  } catch (const std::exception& e) {
    logger.warn("[ImageFileService] 删除图片失败:", e);
  }
}

// The relative path is percent-encoded before being appended to urlPrefix_, so special characters
// in the file name cannot change the address's structure.
std::string ImageFileService::getImageUrl(const std::string& relativePath) const {
  return urlPrefix_ + percentEncode(relativePath, true);
}

// ---- ImageRecordStore ----

std::int64_t ImageRecordStore::addImage(Json record) {
  // createdAt is set here even if the caller supplied one; the table's add yields the new key,
  // read as a 64-bit id.
  record["createdAt"] = isoNow();
  return images().add(std::move(record)).get<std::int64_t>();
}

// ---- ImageDataService ----

std::int64_t ImageDataService::addImage(const std::string& name, const std::string& mimeType,
                                        const std::string& bytes) {
  // On desktop the file is written before the record, so a record is only added once its file has
  // been written; off desktop the bytes go into the record as a binary blob.
  try {
    if (files_.desktop()) {
      std::string path = files_.saveImage(bytes, name, mimeType);
      auto id = records_.addImage(Json{{"name", name}, {"filePath", path}, {"mimeType", mimeType},
                                       {"size", bytes.size()}});
      logger.info("[ImageDataService] 成功添加图片到文件系统: " + name + ", ID: " + std::to_string(id) +
                  ", Path: " + path);
      return id;
    }
    return records_.addImage(Json{{"name", name}, {"mimeType", mimeType}, {"size", bytes.size()}, {"blob", binaryOf(bytes)}});
  } catch (const std::exception& e) {
    logger.error("[ImageDataService] 添加图片失败:", e);
    throw StoreError(rethrowMessage(e, "添加图片失败"));
  }
}

// The file goes first, then the record; ImageFileService::deleteImage never throws, so a file that
// cannot be removed does not stop the record's removal.
void ImageDataService::deleteImage(std::int64_t id) {
  try {
    auto record = records_.getImage(id);
    if (record && record->contains("filePath") && (*record)["filePath"].is_string() && files_.desktop()) {
      files_.deleteImage((*record)["filePath"].get<std::string>());
    }
    records_.deleteImage(id);
    logger.info("[ImageDataService] 成功删除图片 ID: " + std::to_string(id));
  } catch (const std::exception& e) {
    logger.error("[ImageDataService] 删除图片失败:", e);
    throw StoreError(rethrowMessage(e, "删除图片失败"));
  }
}

// Prefers the file's local-file address on desktop; otherwise a base64 data: address of the blob
// with the record's MIME type, application/octet-stream when absent. A record with a filePath but
// no blob off desktop yields nullopt.
std::optional<std::string> ImageDataService::getBlobUrl(std::int64_t id) {
  try {
    auto record = records_.getImage(id);
    if (!record) {
      logger.warn("[ImageDataService] 图片不存在, ID: " + std::to_string(id));
      return std::nullopt;
    }
    auto path = record->find("filePath");
    if (path != record->end() && path->is_string() && files_.desktop()) {
      logger.debug("[ImageDataService] 从文件系统获取图片 URL, ID: " + std::to_string(id));
      return files_.getImageUrl(path->get<std::string>());
    }
    auto blob = record->find("blob");
    if (blob != record->end() && blob->is_binary()) {
      logger.debug("[ImageDataService] 从 Blob 获取图片 URL, ID: " + std::to_string(id));
      std::string mime = record->value("mimeType", std::string("application/octet-stream"));
      return "data:" + mime + ";base64," + base64Encode(bytesOf(*blob));
    }
    logger.warn("[ImageDataService] 图片无有效数据, ID: " + std::to_string(id));
    return std::nullopt;
  } catch (const std::exception& e) {
    logger.error("[ImageDataService] 获取图片 URL 失败:", e);
    throw StoreError(rethrowMessage(e, "获取图片 URL 失败"));
  }
}

// Unlike the other lookups, every error here, including a filePath refused by getFullPath, is
// logged and becomes nullopt.
std::optional<std::string> ImageDataService::getImageFilePath(std::int64_t id) {
  try {
    auto record = records_.getImage(id);
    if (!record) return std::nullopt;
    auto path = record->find("filePath");
    if (path == record->end() || !path->is_string()) return std::nullopt;
    return files_.getFullPath(path->get<std::string>());
  } catch (const std::exception& e) {
    logger.error("[ImageDataService] 获取图片路径失败:", e);
    return std::nullopt;
  }
}

std::optional<Json> ImageDataService::findById(std::int64_t id) {
  try {
    return records_.getImage(id);
  } catch (const std::exception& e) {
    logger.error("[ImageDataService] 获取图片记录失败:", e);
    throw StoreError(rethrowMessage(e, "获取图片记录失败"));
  }
}

// Reads the file whenever filePath is a string, otherwise the blob, with image/png as the default
// MIME type; errors from findById or the file read propagate to the caller.
std::optional<ImageBytes> ImageDataService::readImage(std::int64_t id) {
  auto record = findById(id);
  if (!record) return std::nullopt;
  std::string mime = record->value("mimeType", std::string("image/png"));
  auto path = record->find("filePath");
  if (path != record->end() && path->is_string()) return ImageBytes{files_.readImage(path->get<std::string>()), mime};
  auto blob = record->find("blob");
  if (blob != record->end() && blob->is_binary()) return ImageBytes{bytesOf(*blob), mime};
  return std::nullopt;
}

// ---- ImageCacheService ----

std::optional<Json> ImageCacheService::getCachedImage(const std::string& url) {
  // The cache is keyed by url. An entry whose data is not binary is deleted and reported as a
  // miss; a failed lastAccessed update is only logged, and the returned copy carries the new time
  // regardless.
  auto table = store_.table("zv_imageCache");
  try {
    auto entry = table.get(url);
    if (!entry) return std::nullopt;
    auto data = entry->find("data");
    if (data == entry->end() || !data->is_binary()) {
      logger.warn("Encountered cached image with unsupported data payload, removing entry");
      table.remove(url);
      return std::nullopt;
    }
    std::int64_t now = nowMs();
    try {
      table.update(url, Json{{"lastAccessed", now}});
    } catch (const std::exception& e) {
      logger.error("Error updating last accessed:", e);
    }
    (*entry)["lastAccessed"] = now;
    return entry;
  } catch (const std::exception& e) {
    logger.error("Error getting cached image:", e);
    return std::nullopt;
  }
}

// cachedAt and lastAccessed both start at the same now, and an empty MIME type is stored as
// application/octet-stream; failures are logged and re-thrown unchanged.
void ImageCacheService::cacheImage(const std::string& url, const std::string& bytes, const std::string& mimeType,
                                   const std::string& fileName) {
  try {
    std::int64_t now = nowMs();
    store_.table("zv_imageCache")
        .put(Json{{"url", url},
                  {"data", binaryOf(bytes)},
                  {"mimeType", mimeType.empty() ? std::string("application/octet-stream") : mimeType},
                  {"fileName", fileName},
                  {"cachedAt", now},
                  {"lastAccessed", now},
                  {"size", bytes.size()}});
  } catch (const std::exception& e) {
    logger.error("Error caching image:", e);
    throw;
  }
}

}  // namespace zv::storage
