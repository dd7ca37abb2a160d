#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "storage/storage_fixture.hpp"

namespace zv::sql {
namespace {

using storage::test::TempDir;

// A value bound without a copy is read in place and unbound by runAndReset, so a statement
// kept for reuse never points at a string that is gone (AddressSanitizer would see it).
TEST(SqliteStatement, UnownedTextIsWrittenAndUnboundAfterReset) {
  TempDir dir;
  Database db((dir.path / "t.db").string());
  db.exec("CREATE TABLE t (v TEXT)");
  Statement insert(db, "INSERT INTO t (v) VALUES (?)");
  {
    std::string big(1 << 20, 'x');
    big.back() = 'y';
    insert.bindUnowned(1, big);
    insert.runAndReset();
  }
  insert.runAndReset();  // nothing bound any more: NULL, not the freed text

  Statement read(db, "SELECT length(v), substr(v, -1) FROM t ORDER BY rowid");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.getInt(0), 1 << 20);
  EXPECT_EQ(read.getText(1), "y");
  ASSERT_TRUE(read.step());
  EXPECT_TRUE(read.isNull(0));
  EXPECT_FALSE(read.step());
}

}  // namespace
}  // namespace zv::sql
