/*
 * Tests the image naming helpers, the image store with files and with blobs, the remote image
 * cache and temporary image files. ImageStore groups stored images under data and remote images
 * under cache. Its third argument picks between files under images/ and bytes kept in the record.
 */
#include "storage/image_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage_fixture.hpp"

namespace zv::storage {
namespace {

namespace fs = std::filesystem;

// A known image MIME type wins over the name, so jpeg gives jpg even for photo.png. Otherwise the
// name's last extension is lowercased. A missing extension, or one with a character such as '-',
// falls back to png.
TEST(ImageNames, ExtensionRules) {
  struct Case {
    const char* mime;
    const char* name;
    const char* ext;
  };
  for (auto c : {Case{"image/jpeg", "photo.png", "jpg"}, Case{"image/jpg", "x", "jpg"}, Case{"image/svg+xml", "", "svg"},
                 Case{"image/x-icon", "", "ico"}, Case{"application/x-foo", "Scan.HEIC", "heic"},
                 Case{"", "archive.tar.GZ", "gz"}, Case{"", "noext", "png"}, Case{"", "bad.ex-t", "png"}}) {
    EXPECT_EQ(imageExtension(c.mime, c.name), c.ext) << c.mime << " " << c.name;
  }
}

// After trimming, spaces and characters such as ':', '/' and '?' become underscores. An existing
// extension is kept even when the MIME type differs. MIME case is ignored, a non-image MIME type
// gives png, and a blank candidate uses the fallback.
TEST(ImageNames, PickImageFileName) {
  struct Case {
    const char* candidate;
    const char* fallback;
    const char* mime;
    const char* expected;
  };
  for (auto c : {Case{"my photo", "zentrova_image_1", "image/svg+xml", "my_photo.svg"},
                 Case{"", "zentrova_image_7", "", "zentrova_image_7.png"},
                 Case{"  a:b/c?.png ", "f", "image/gif", "a_b_c_.png"},
                 Case{"shot", "f", "IMAGE/JPEG", "shot.jpg"},
                 Case{"shot", "f", "text/plain", "shot.png"},
                 Case{"   ", "", "image/webp", ".webp"}}) {
    EXPECT_EQ(pickImageFileName(c.candidate, c.fallback, c.mime), c.expected) << c.candidate;
  }
}

class ImageStoreTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    images = std::make_unique<ImageStore>(*store, dir.path.string(), true);
  }
  std::unique_ptr<ImageStore> images;
};

TEST_F(ImageStoreTest, AddReadDeleteAsFiles) {
  // The explicit length keeps all 10 bytes.
  auto id = images->data.addImage("Cat.JPG", "image/jpeg", std::string("\xff\xd8jpegdata", 10));
  auto record = images->data.findById(id);
  ASSERT_TRUE(record);
  std::string rel = (*record)["filePath"];
  EXPECT_EQ(rel.rfind("images/", 0), 0u);
  EXPECT_EQ(fs::path(rel).extension(), ".jpg");
  EXPECT_EQ((*record)["size"], 10);
  EXPECT_TRUE((*record)["createdAt"].is_string());
  EXPECT_FALSE(record->contains("blob"));
  auto full = images->data.getImageFilePath(id);
  ASSERT_TRUE(full);
  EXPECT_TRUE(fs::exists(*full));
  EXPECT_EQ(images->data.readImage(id)->bytes.size(), 10u);
  EXPECT_EQ(*images->data.getBlobUrl(id), "zentrova-file://local/data/" + rel);
  images->data.deleteImage(id);
  EXPECT_FALSE(fs::exists(*full));
  EXPECT_FALSE(images->data.findById(id));
  // Deleting an unknown id does not throw, and it has no URL.
  EXPECT_NO_THROW(images->data.deleteImage(999));  // no record: still succeeds
  EXPECT_FALSE(images->data.getBlobUrl(999));
}

TEST_F(ImageStoreTest, OutsideTheDesktopImagesAreBlobs) {
  ImageStore browser(*store, dir.path.string(), false);
  auto id = browser.data.addImage("a.png", "image/png", "PNGDATA");
  auto record = browser.data.findById(id);
  ASSERT_TRUE((*record)["blob"].is_binary());
  EXPECT_FALSE(record->contains("filePath"));
  // In blob mode the URL is a base64 data URL built from the record's bytes.
  EXPECT_EQ(*browser.data.getBlobUrl(id), "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_FALSE(browser.data.getImageFilePath(id));
}

TEST_F(ImageStoreTest, FailedFileWriteAddsNoRecord) {
  // "images" is a file, so the folder cannot be created.
  std::ofstream(dir.path / "images") << "x";
  // The throw must come before any record is written.
  EXPECT_THROW(images->data.addImage("a.png", "image/png", "x"), StoreError);
  EXPECT_EQ(store->table("files").count(), 0u);
}

TEST_F(ImageStoreTest, RemoteImageCache) {
  EXPECT_FALSE(images->cache.getCachedImage("https://x/a.png"));
  images->cache.cacheImage("https://x/a.png", "bytes", "", "a.png");
  // Setting lastAccessed to 1 lets the test see that a read refreshes it and stores the new value.
  store->table("imageCache").update("https://x/a.png", Json{{"lastAccessed", 1}});
  auto entry = images->cache.getCachedImage("https://x/a.png");
  ASSERT_TRUE(entry);
  // With no MIME type given, the entry falls back to application/octet-stream, and its size is the
  // byte count, 5.
  EXPECT_EQ((*entry)["mimeType"], "application/octet-stream");
  EXPECT_EQ((*entry)["size"], 5);
  EXPECT_GT((*entry)["lastAccessed"].get<std::int64_t>(), 1);
  EXPECT_EQ(store->table("imageCache").get("https://x/a.png")->at("lastAccessed"), (*entry)["lastAccessed"]);
  // A broken entry is removed and treated as a miss.
  store->table("imageCache").put(Json{{"url", "bad"}, {"data", "not bytes"}});
  EXPECT_FALSE(images->cache.getCachedImage("bad"));
  EXPECT_FALSE(store->table("imageCache").get("bad"));
}

// The name is sanitised and placed in a fresh prefixed folder. A blank name gets a generated one.
TEST(TempImages, BytesAreWrittenIntoAFreshFolder) {
  test::TempDir temp;
  auto path = writeTempImageFile(temp.path.string(), "abc", "my pic.png");
  EXPECT_EQ(fs::path(path).filename(), "my_pic.png");
  EXPECT_EQ(fs::path(path).parent_path().filename().string().rfind("zentrova-image-", 0), 0u);
  auto blank = writeTempImageFile(temp.path.string(), "abc", " ");
  EXPECT_EQ(fs::path(blank).filename().string().rfind("zentrova_image_", 0), 0u);
}

}  // namespace
}  // namespace zv::storage
