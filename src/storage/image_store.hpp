#pragma once
// The image store: images the user attaches live as files under "images/" in the
// data directory, described by records of `zv_files` (messages refer to them by the
// integer id); records written without a file keep the bytes as `blob`. Also the
// cache of remote images (`zv_imageCache`) and the checks that let the web view load
// stored files through the local-file address without any path tricks.
//
// App thread only; calls are synchronous and throw StoreError on failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/object_store.hpp"
#include "util/json.hpp"

namespace zv::storage {

// File extension for a stored image: by MIME type, else the name's own extension
// (letters and digits, lower-cased), else "png".
std::string imageExtension(const std::string& mimeType, const std::string& name);

// A file name for an image handed to the system viewer: unsafe characters become
// "_", the fallback base stands in for an empty candidate, and a name without a dot
// gets an extension from the MIME type ("image/svg+xml" -> ".svg", "jpeg" -> ".jpg").
std::string pickImageFileName(const std::string& candidate, const std::string& fallbackBase,
                              const std::string& mimeType, const std::string& defaultExtension = "png");

// Writes bytes to "<temp>/zentrova-image-<ms>-<6 random>/<name>" for opening with the
// system viewer; a blank name becomes "zentrova_image_<ms>". Yields the full path.
std::string writeTempImageFile(const std::string& tempDir, const std::string& bytes, const std::string& name);

class ImageFileService {
 public:
  ImageFileService(std::string dataDir, bool desktop);

  std::string getImagesDir() const;
  void ensureImagesDir() const;
  // Yields the path relative to the data directory: "images/<uuid>.<ext>".
  std::string saveImage(const std::string& bytes, const std::string& name, const std::string& mimeType) const;
  std::string readImage(const std::string& relativePath) const;
  // Never throws; failures are logged.
  void deleteImage(const std::string& relativePath) const;
  // The data directory joined with the relative path; throws for paths that would leave it.
  std::string getFullPath(const std::string& relativePath) const;
  // Address under which the web view loads the file: the data directory's address
  // followed by the percent-encoded relative path.
  std::string getImageUrl(const std::string& relativePath) const;
  // The address of the data directory itself, ending in "/" (the host decides it).
  void setUrlPrefix(std::string prefix) { urlPrefix_ = std::move(prefix); }
  bool desktop() const { return desktop_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  bool desktop_;
  std::string urlPrefix_ = "zentrova-file://local/data/";
};

// Thin wrapper of `zv_files`.
class ImageRecordStore {
 public:
  explicit ImageRecordStore(ObjectStore& store) : store_(store) {}
  Table images() { return store_.table("zv_files"); }
  // Adds with `createdAt` = now (an ISO 8601 date-time text); yields the new id.
  std::int64_t addImage(Json record);
  std::optional<Json> getImage(std::int64_t id) { return images().get(id); }
  int updateImage(std::int64_t id, const Json& changes) { return images().update(id, changes); }
  void deleteImage(std::int64_t id) { images().remove(id); }

 private:
  ObjectStore& store_;
};

struct ImageBytes {
  std::string bytes;
  std::string mimeType;
};

class ImageDataService {
 public:
  ImageDataService(ImageFileService& files, ImageRecordStore& records) : files_(files), records_(records) {}

  std::int64_t addImage(const std::string& name, const std::string& mimeType, const std::string& bytes);
  void deleteImage(std::int64_t id);
  // A displayable address: the file's local-file address, or a data: address for a
  // blob; nullopt when the record is missing or holds no data.
  std::optional<std::string> getBlobUrl(std::int64_t id);
  // Full path of the image file; nullopt when there is none (never throws).
  std::optional<std::string> getImageFilePath(std::int64_t id);
  std::optional<Json> findById(std::int64_t id);
  // The image's bytes (from its file or blob), e.g. for a model request.
  std::optional<ImageBytes> readImage(std::int64_t id);

 private:
  ImageFileService& files_;
  ImageRecordStore& records_;
};

class ImageCacheService {
 public:
  explicit ImageCacheService(ObjectStore& store) : store_(store) {}
  // The entry (bytes in `data`), with `lastAccessed` refreshed; broken entries are removed.
  std::optional<Json> getCachedImage(const std::string& url);
  void cacheImage(const std::string& url, const std::string& bytes, const std::string& mimeType,
                  const std::string& fileName);

 private:
  ObjectStore& store_;
};

// The four services together.
struct ImageStore {
  ImageStore(ObjectStore& store, const std::string& dataDir, bool desktop)
      : files(dataDir, desktop), records(store), data(files, records), cache(store) {}
  ImageFileService files;
  ImageRecordStore records;
  ImageDataService data;
  ImageCacheService cache;
};

}  // namespace zv::storage
