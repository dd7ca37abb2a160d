#include "storage/record_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "storage/sqlite.hpp"

namespace zv::storage {
namespace {

// Keys go into SQLite with their own type and come back as the same JSON value; what is not a
// key is bound as NULL and reads back as null (such a record stays out of the index).
TEST(RecordCodecTest, KeysComeBackAsTheyWereBound) {
  struct Case {
    const char* name;
    Json key;
    const char* sqlType;
    Json back;
  } cases[] = {
      {"integer", 42, "integer", 42},
      {"largest integer", std::numeric_limits<std::int64_t>::max(), "integer", std::numeric_limits<std::int64_t>::max()},
      {"unsigned", Json(std::uint64_t{7}), "integer", 7},
      {"real", 2.5, "real", 2.5},
      {"text", "chat-1", "text", "chat-1"},
      {"text that looks like a number", "12", "text", "12"},
      {"null", nullptr, "null", nullptr},
      {"not a key", Json::array({1, 2}), "null", nullptr},
  };
  sql::Database db(":memory:");
  sql::Statement st(db, "SELECT ?1, typeof(?1)");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bindKey(st, 1, tc.key);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.getText(1), tc.sqlType);
    Json back = readKey(st, 0);
    EXPECT_EQ(back, tc.back);
    EXPECT_EQ(back.is_string(), tc.back.is_string());
    st.reset();
  }
}

// A record keeps its field order, and byte values anywhere in it survive the text column.
TEST(RecordCodecTest, RecordsRoundTripWithTheirBytesAndFieldOrder) {
  Json bytes = Json::binary({0, 1, 255, '"'});
  Json plain = Json::parse(R"({"z":1,"a":{"$bytes":"not ours"},"m":[1,"x"]})");
  Json withBytes = Json{{"z", 1}, {"blob", bytes}, {"list", Json::array({bytes, "x"})}};
  sql::Database db(":memory:");
  for (const Json* record : {&plain, &withBytes}) {
    bool hasBytes = false;
    std::string text = encodeRecord(*record, hasBytes);
    EXPECT_EQ(hasBytes, record == &withBytes);
    sql::Statement st(db, "SELECT ?1, ?2");
    st.bind(1, text);
    st.bind(2, hasBytes ? 1 : 0);
    ASSERT_TRUE(st.step());
    Json back = decodeRecord(st, 0, 1);
    EXPECT_EQ(back, *record);
    EXPECT_EQ(back.dump(), record->dump());  // same order of fields
  }
}

}  // namespace
}  // namespace zv::storage
