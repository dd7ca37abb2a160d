// An attached image is stored by the core and shown by the page through the address the
// core hands out: that address must be one both front doors serve, with the program's
// real wiring (not a prefix a test chose).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host/app_fixture.hpp"
#include "host/file_scope.hpp"

namespace {

using zv::Json;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoredImage, TheAddressTheCoreGivesIsServedByTheLocalFileRoute) {
  zv::testing::WiredCore core("zv-stored-image");
  // "PNGBYTES" in base64.
  Json added = core.result("images.add", {{"name", "photo 1.png"}, {"mimeType", "image/png"}, {"data", "UE5HQllURVM="}});
  ASSERT_EQ(added["success"], true) << added.dump();

  Json url = core.result("images.url", {{"id", added["id"]}});
  ASSERT_EQ(url["success"], true) << url.dump();
  const std::string address = url["url"].get<std::string>();
  EXPECT_EQ(address.rfind("/local-file/data/images/", 0), 0u) << address;

  auto file = zv::host::LocalFiles(core.paths()).resolve(address);
  ASSERT_TRUE(file) << address << " is not served";
  EXPECT_EQ(readAll(*file), "PNGBYTES");
  EXPECT_EQ(zv::host::localFileMime(*file), "image/png");
}

}  // namespace
