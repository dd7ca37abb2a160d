/*
 * Contrasts two ways of reading fields from a Json value. The lenient record readers fieldText and
 * fieldNumber give an empty text or no number for anything absent or of the wrong kind, even when
 * the value is not an object. The strict parameter readers throw InvalidParams whose message names
 * the field.
 */
#include "util/fields.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "util/rpc.hpp"

namespace zv {
namespace {

TEST(FieldsTest, RecordFieldsReadLeniently) {
  // big lies past the int64 range and huge far beyond it, so neither has a whole-number reading,
  // while 2.7 is cut to 2.
  Json record = *parseJson(R"({"text":"hi","n":5,"f":2.7,"neg":-3,"huge":1e300,"big":18446744073709551615,"t":true,"z":null})");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"text", "hi", std::nullopt},
      {"n", "", 5},
      {"f", "", 2},  // a fraction is cut
      {"neg", "", -3},
      {"huge", "", std::nullopt},  // no whole-number reading
      {"big", "", std::nullopt},
      {"t", "", std::nullopt},
      {"z", "", std::nullopt},
      {"absent", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only string fields give text; numbers, booleans, null and the absent field all read as
    // empty.
    EXPECT_EQ(fieldText(record, tc.name), tc.text);
    EXPECT_EQ(fieldNumber(record, tc.name), tc.number);
  }
  // Not an object at all: nothing, and no throw.
  for (const Json& other : {Json(nullptr), Json::array({"text"}), Json("text")}) {
    EXPECT_EQ(fieldText(other, "text"), "");
    EXPECT_EQ(fieldNumber(other, "n"), std::nullopt);
  }
}

TEST(FieldsTest, ParametersReadStrictlyAndNameTheField) {
  Json params = *parseJson(R"({"id":"c1","n":3,"z":null,"empty":""})");
  EXPECT_EQ(requireText(params, "id"), "c1");
  // requireText accepts an empty string; only requireNonEmptyText refuses it.
  EXPECT_EQ(requireText(params, "empty"), "");
  EXPECT_EQ(requireNonEmptyText(params, "id"), "c1");
  EXPECT_EQ(optionalText(params, "id"), "c1");
  // optionalText treats null like absence, yet a present non-string still throws, as a case below
  // shows.
  EXPECT_EQ(optionalText(params, "z"), std::nullopt);
  EXPECT_EQ(optionalText(params, "absent"), std::nullopt);

  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {"missing", [&] { requireText(params, "absent"); }, "\"absent\" must be a string"},
      {"null where required", [&] { requireText(params, "z"); }, "\"z\" must be a string"},
      {"a number", [&] { requireText(params, "n"); }, "\"n\" must be a string"},
      {"a number where optional", [&] { optionalText(params, "n"); }, "\"n\" must be a string"},
      {"empty where an id is needed", [&] { requireNonEmptyText(params, "empty"); }, "\"empty\" must be a non-empty string"},
      {"missing id", [&] { requireNonEmptyText(params, "absent"); }, "\"absent\" must be a non-empty string"},
      {"params not an object", [&] { requireText(Json::array({"id"}), "id"); }, "params must be an object"},
  };
  // Each read must throw InvalidParams with exactly this message; returning normally is itself a
  // failure.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      tc.read();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidParams& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

}  // namespace
}  // namespace zv
