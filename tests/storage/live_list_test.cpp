#include "storage/live_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace zv::storage {
namespace {

// Sort keys as bytes order as the values do: numbers by value (integers and fractions
// mixed, negative ones included) before texts, texts by their bytes with a shorter text
// before every longer one it begins, and a part after a text never mixes into it.
TEST(SortKeyTest, BytesOrderAsTheValues) {
  const std::vector<Json> values = {
      Json(nullptr),
      Json(-std::numeric_limits<double>::infinity()),
      Json(-1e300),
      Json(-2),
      Json(-1.5),
      Json(0),
      Json(0.25),
      Json(1),
      Json(1700000000000),
      Json(1700000000000.5),
      Json(1e300),
      Json(""),
      Json(std::string("a\0", 2)),
      Json(std::string("a\0b", 3)),
      Json("a"),
      Json("ab"),
      Json("b"),
  };
  // The order the values have: null, numbers by value, texts by their bytes.
  std::vector<Json> expected = values;
  std::stable_sort(expected.begin(), expected.end(), [](const Json& x, const Json& y) {
    auto rank = [](const Json& v) { return v.is_null() ? 0 : v.is_number() ? 1 : 2; };
    if (rank(x) != rank(y)) return rank(x) < rank(y);
    if (x.is_number()) return x.get<double>() < y.get<double>();
    if (x.is_string()) return x.get<std::string>() < y.get<std::string>();
    return false;
  });
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      for (std::size_t j = 0; j < expected.size(); ++j) {
        // A second part ("z" against "a") must not outweigh the first.
        std::string a = SortKey().add(expected[i], descending).add(i < j ? "z" : "a").take();
        std::string b = SortKey().add(expected[j], descending).add(i < j ? "a" : "z").take();
        bool before = descending ? j < i : i < j;
        if (i == j) continue;
        EXPECT_EQ(a < b, before) << expected[i].dump() << " vs " << expected[j].dump();
      }
    }
  }
}

TEST(SortKeyTest, EqualValuesGiveEqualKeysAndOtherKindsSortLast) {
  EXPECT_EQ(SortKey().add(5).take(), SortKey().add(5.0).take());
  EXPECT_LT(SortKey().add("zzz").take(), SortKey().add(Json::array({1})).take());
  EXPECT_LT(SortKey().add(Json::array({1})).take(), SortKey().add(Json::array({2})).take());
}

}  // namespace
}  // namespace zv::storage
