/*
 * Checks the rules for a backup folder address, the URL built for each file in that folder, and
 * the backup file name format and its parser. The address cases form a table that runs through
 * checkFolderAddress. Each row expects either the normalized folder URL, which ends in a slash, or
 * a refusal key. File names made by backupFileName must parse back to the same time and machine.
 * Near misses, partial uploads and unrelated files must parse to nothing.
 */
#include "backup/backup_target.hpp"

#include <gtest/gtest.h>

#include "backup/backup_names.hpp"

namespace zv::backup {
namespace {

TEST(BackupTarget, AddressRules) {
  // One row of the address table: folderUrl is null exactly when the row expects a refusal, and
  // the loop picks its branch on that null alone.
  struct Case {
    const char* url;
    const char* folderUrl;  // expected when accepted
    const char* errorKey;   // expected when refused
  };
  const Case cases[] = {
      // accepted: https anywhere, http on this computer and the local network
      {"https://dav.example.com/remote.php/dav/files/me", "https://dav.example.com/remote.php/dav/files/me/", ""},
      {"https://dav.example.com", "https://dav.example.com/", ""},
      {"http://127.0.0.1:8080/backups/", "http://127.0.0.1:8080/backups/", ""},
      {"http://[::1]:8080/b", "http://[::1]:8080/b/", ""},
      {"http://192.168.1.20/dav", "http://192.168.1.20/dav/", ""},
      {"http://10.0.0.5/dav", "http://10.0.0.5/dav/", ""},
      {"http://localhost:5005/", "http://localhost:5005/", ""},
      {"http://nas.local/dav", "http://nas.local/dav/", ""},
      {"http://nas/dav", "http://nas/dav/", ""},
      {"  HTTPS://Host.example/x  ", "https://Host.example/x/", ""},
      // plain http across the internet: the password would travel in clear text
      {"http://dav.example.com/backups", nullptr, "backup.error.needsHttps"},
      {"http://8.8.8.8/dav", nullptr, "backup.error.needsHttps"},
      {"http://[2001:4860:4860::8888]/dav", nullptr, "backup.error.needsHttps"},
      {"http://127.1/dav", nullptr, "backup.error.needsHttps"},  // unreadable numeric forms count as public
      // not an address we can use
      {"", nullptr, "backup.error.badAddress"},
      {"ftp://nas.local/dav", nullptr, "backup.error.badAddress"},
      {"dav.example.com/backups", nullptr, "backup.error.badAddress"},
      {"https://user:pw@dav.example.com/", nullptr, "backup.error.badAddress"},
      {"https://dav.example.com/?q=1", nullptr, "backup.error.badAddress"},
      {"https://dav.example.com:99999/", nullptr, "backup.error.badAddress"},
      {"https://dav.example.com:/", nullptr, "backup.error.badAddress"},
      {"https:///path", nullptr, "backup.error.badAddress"},
      {"https://dav.example.com/a b", nullptr, "backup.error.badAddress"},
  };
  // Accepted rows carry an empty errorKey that is never compared, and refused rows never look at
  // folderUrl.
  for (const auto& c : cases) {
    auto checked = checkFolderAddress(c.url);
    if (c.folderUrl) {
      // ASSERT ends the whole test at the first wrongly refused address, so checked.address is
      // never dereferenced while empty; the message prints the refusal key to show why it was
      // refused.
      ASSERT_TRUE(checked.address) << c.url << " refused: " << checked.errorKey;
      EXPECT_EQ(checked.address->folderUrl, c.folderUrl) << c.url;
    } else {
      EXPECT_FALSE(checked.address) << c.url;
      EXPECT_EQ(checked.errorKey, c.errorKey) << c.url;
    }
  }
}

TEST(BackupTarget, FileUrlsEncodeNames) {
  // value() throws if the address is refused, so a broken rule fails here by exception; the stored
  // folder gains a trailing slash, which is why the joined URLs below need no separator of their
  // own.
  auto folder = checkFolderAddress("https://h.example/dav").address.value();
  EXPECT_EQ(fileUrl(folder, "zentrova-backup-x.tar.gz"), "https://h.example/dav/zentrova-backup-x.tar.gz");
  // Each space becomes %20 and each slash %2F while the dots pass through, so "a b/../c" stays a
  // single file inside the folder instead of climbing out of it.
  EXPECT_EQ(fileUrl(folder, "a b/../c"), "https://h.example/dav/a%20b%2F..%2Fc");
}

TEST(BackupNames, RoundTripAndRefusals) {
  std::time_t when = 1797384300;  // 2026-12-16T01:25:00Z
  std::string name = backupFileName(when, "my-laptop");
  EXPECT_EQ(name, "zentrova-backup-20261216T012500Z-my-laptop.tar.gz");
  // The compact stamp in the file name comes back as createdAt with dashes and colons, and the
  // machine part is everything between the stamp and the .tar.gz ending.
  auto parsed = parseBackupFileName(name);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->createdAt, "2026-12-16T01:25:00Z");
  EXPECT_EQ(parsed->machine, "my-laptop");

  // Machine names are reduced to safe characters, so a name never carries a path.
  EXPECT_EQ(safeMachineName("box.example.org"), "box");
  // Cutting at the first dot leaves nothing here, so the fallback name computer is used; an empty
  // machine name falls back the same way.
  EXPECT_EQ(safeMachineName("../../etc"), "computer");
  // Slashes, backslashes and spaces are dropped rather than replaced, which gives abcd.
  EXPECT_EQ(safeMachineName("a/b\\c d"), "abcd");
  EXPECT_EQ(backupFileName(when, "").find("-computer.tar.gz") != std::string::npos, true);

  // Each of these is refused: an empty machine, X where T belongs in the stamp, a slash in the
  // machine, a hidden partial-upload name, a missing .gz ending, an unrelated file and the empty
  // string.
  for (const char* other : {"zentrova-backup-20261216T012500Z-.tar.gz", "zentrova-backup-20261216X012500Z-a.tar.gz",
                            "zentrova-backup-20261216T012500Z-a/b.tar.gz", ".zentrova-backup-20261216T012500Z-a.tar.gz.part-1",
                            "zentrova-backup-20261216T012500Z-a.tar", "notes.txt", ""}) {
    EXPECT_FALSE(parseBackupFileName(other)) << other;
  }
}

}  // namespace
}  // namespace zv::backup
