// Reading conversations.json out of a zip: the entry is found by the directory, capped
// while it inflates, and a damaged or hostile archive is refused with the right reason.
#include "app/zip_entry.hpp"

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"
#include "zip_fixture.hpp"

namespace zv::app {
namespace {

using test::makeZip;
using test::ZipFileSpec;

// A minimal conversations array, far below every cap used here.
const std::string kText = R"([{"title":"t","mapping":{}}])";

TEST(ZipEntry, ReadsTheShallowestEntryOfThatName) {
  storage::test::TempDir dir;
  // 200000 bytes of one letter deflate to a small body but must be inflated in pieces, still under
  // the 1 MiB cap.
  std::string big(200000, 'x');
  struct Case {
    const char* what;
    std::vector<ZipFileSpec> files;
    std::string expected;
  } cases[] = {
      {"deflated", {{"conversations.json", kText}}, kText},
      {"stored", {{"conversations.json", kText, false}}, kText},
      {"large deflated, read in pieces", {{"conversations.json", big}}, big},
      {"in a folder, beside images", {{"export/file-1.png", "png"}, {"export/conversations.json", kText}}, kText},
      {"the top one wins over a nested one", {{"a/b/conversations.json", "nested"}, {"conversations.json", kText}}, kText},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same path, so each read sees only that case's files.
    std::string path = (dir.path / "export.zip").string();
    test::writeFile(path, makeZip(c.files));
    // 1 << 20 caps the inflated entry at 1 MiB.
    ZipRead r = readZipEntry(path, "conversations.json", 1 << 20);
    ASSERT_FALSE(r.problem) << c.what << ": " << r.detail;
    EXPECT_EQ(r.data, c.expected) << c.what;
  }
}

TEST(ZipEntry, RefusesDamagedAndHostileArchives) {
  storage::test::TempDir dir;
  std::string good = makeZip({{"conversations.json", kText}});
  // 4 << 20 is 4 MiB, four times the cap. When its header claims 100 bytes, only a check made
  // while inflating can catch it.
  std::string bomb(4 << 20, '{');  // compresses to a few kilobytes
  // A claimed size of 5 under the real 27 bytes counts as broken, not too large. Flag 1 is the zip
  // encryption bit, which is reported as unsupported.
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t cap;
    ZipProblem expected;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), 1 << 20, ZipProblem::broken},
      {"not a zip", "PK\x03\x04 and then nothing like a zip", 1 << 20, ZipProblem::broken},
      {"no such entry", makeZip({{"chat.html", "<p>"}}), 1 << 20, ZipProblem::missing},
      {"larger than the cap by its header", makeZip({{"conversations.json", bomb}}), 1 << 20, ZipProblem::tooLarge},
      {"a bomb whose header lies about its size", makeZip({{"conversations.json", bomb, true, 0, 100}}), 1 << 20,
       ZipProblem::tooLarge},
      {"data that does not match its CRC", makeZip({{"conversations.json", kText, true, 0, std::nullopt, true}}), 1 << 20,
       ZipProblem::broken},
      {"a header that lies about a small size", makeZip({{"conversations.json", kText, true, 0, 5}}), 1 << 20,
       ZipProblem::broken},
      {"encrypted", makeZip({{"conversations.json", kText, false, 1}}), 1 << 20, ZipProblem::unsupported},
  };
  for (const auto& c : cases) {
    std::string path = (dir.path / "export.zip").string();
    test::writeFile(path, c.bytes);
    ZipRead r = readZipEntry(path, "conversations.json", c.cap);
    ASSERT_TRUE(r.problem) << c.what;
    EXPECT_EQ(*r.problem, c.expected) << c.what << ": " << r.detail;
    // Every refusal must leave data empty, so no partial content comes out of a failed read.
    EXPECT_TRUE(r.data.empty()) << c.what;
  }
  // A path with no file at all is unreadable, a different reason from broken.
  EXPECT_EQ(readZipEntry((dir.path / "missing.zip").string(), "conversations.json", 100).problem, ZipProblem::unreadable);
}

}  // namespace
}  // namespace zv::app
