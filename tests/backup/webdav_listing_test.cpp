/*
 * Tests parseMultistatus, which turns a WebDAV multistatus reply into entries holding the href,
 * the decoded name, a folder flag, the size and the modification date. Text that is not a complete
 * multistatus document gives an empty result instead. Entries keep the reply's order, and only a
 * propstat whose status is 200 supplies values. Absolute hrefs are cut down to their path, and
 * names are percent-decoded with any trailing slash dropped.
 */
#include "backup/webdav_listing.hpp"

#include <gtest/gtest.h>

namespace zv::backup {
namespace {

TEST(WebDavListing, ReadsFilesFoldersSizesAndDates) {
  // The shape rclone and Apache answer with: "D:" prefixes, a folder, a file, an
  // escaped name, and a property the server does not have in a 404 propstat.
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/backups/</D:href>
  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
   <D:getlastmodified>Wed, 16 Dec 2026 01:00:00 GMT</D:getlastmodified></D:prop>
   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response><D:href>/backups/zentrova-backup-20261216T010000Z-box.tar.gz</D:href>
  <D:propstat><D:prop><D:resourcetype/><D:getcontentlength>123456</D:getcontentlength>
   <D:getlastmodified>Wed, 16 Dec 2026 01:00:05 GMT</D:getlastmodified></D:prop>
   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  <D:propstat><D:prop><D:getcontentlength>999</D:getcontentlength></D:prop>
   <D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
 </D:response>
 <D:response><D:href>/backups/a%20b%26c.txt</D:href>
  <D:propstat><D:prop><D:getcontentlength>7</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
 <D:response><D:href>/backups/sub/</D:href>
  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
 </D:response>
</D:multistatus>)";
  auto parsed = parseMultistatus(xml);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 4u);
  // The listed folder itself comes back as the first entry; the parser does not drop it.
  EXPECT_TRUE((*parsed)[0].folder);
  EXPECT_EQ((*parsed)[1].name, "zentrova-backup-20261216T010000Z-box.tar.gz");
  EXPECT_FALSE((*parsed)[1].folder);
  EXPECT_EQ((*parsed)[1].size, 123456u);  // not the 404 propstat's value
  EXPECT_EQ((*parsed)[1].modified, "Wed, 16 Dec 2026 01:00:05 GMT");
  // %20 and %26 are decoded, and so is the name, which keeps the ampersand.
  EXPECT_EQ((*parsed)[2].name, "a b&c.txt");
  // The trailing slash of /backups/sub/ is dropped, and the collection element still marks the
  // entry as a folder.
  EXPECT_EQ((*parsed)[3].name, "sub");
  EXPECT_TRUE((*parsed)[3].folder);
}

TEST(WebDavListing, OtherPrefixesAndAbsoluteHrefs) {
  // No prefix on the default namespace, a comment whose text contains <response> and must not
  // count as one, and a second response that declares its own d prefix.
  const char* xml = R"(<multistatus xmlns="DAV:"><!-- a comment <response> -->
<response><href>https://cloud.example/remote.php/dav/files/me/zb.tar.gz</href>
<propstat><prop><getcontentlength> 42 </getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat></response>
<d:response xmlns:d="DAV:"><d:href>/x/y.bin</d:href><d:propstat><d:prop><d:getcontentlength>5</d:getcontentlength>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></multistatus>)";
  auto parsed = parseMultistatus(xml);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  // The scheme and host of an absolute href are removed and the path is kept.
  EXPECT_EQ((*parsed)[0].href, "/remote.php/dav/files/me/zb.tar.gz");
  // The spaces around 42 are trimmed before the size is read.
  EXPECT_EQ((*parsed)[0].size, 42u);
  EXPECT_EQ((*parsed)[1].name, "y.bin");
}

TEST(WebDavListing, RefusesWhatIsNotAMultistatus) {
  // Refused: empty text, an HTML page, JSON, a multistatus cut off inside a response, and a
  // comment that is never closed.
  for (const char* text : {"", "<html><body>Index of /</body></html>", "{\"files\":[]}",
                           "<D:multistatus xmlns:D=\"DAV:\"><D:response", "<!-- never closed"}) {
    EXPECT_FALSE(parseMultistatus(text)) << text;
  }
}

}  // namespace
}  // namespace zv::backup
