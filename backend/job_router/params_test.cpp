/*
 * Pins down the rules by which job parameters are read: which values count as set, how numbers and
 * text convert, what a failed conversion says, and how absent keys differ from null ones. Each
 * case calls the functions directly on literal JSON values, with no service or clip involved.
 */
#include <gtest/gtest.h>

#include "backend/job_router/job_router.hpp"
#include "core/errors.hpp"

namespace twk::job_router::detail {
namespace {

TEST(ValueRules, SetIsPresentAndNeitherNullFalseZeroNorEmpty) {
  for (const Json& unset : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(is_set(unset)) << unset.dump();
  }
  // The text "0" and an array holding 0 are set because they are not empty; what they contain is
  // not looked at.
  for (const Json& set : {Json(true), Json(-1), Json(0.5), Json("0"), Json::array({0}), Json{{"a", nullptr}}}) {
    EXPECT_TRUE(is_set(set)) << set.dump();
  }
}

TEST(ValueRules, ConversionsFollowTheApplicationsRules) {
  // Truncation goes toward zero, so -7.9 gives -7 and not -8. Text may have spaces around the
  // digits.
  const std::vector<std::pair<Json, long long>> integers = {
      {Json(7), 7}, {Json(7.9), 7}, {Json(-7.9), -7}, {Json(" 12 "), 12}, {Json(true), 1}};
  for (const auto& [value, expected] : integers) EXPECT_EQ(to_integer("k", value), expected) << value.dump();
  const std::vector<std::pair<Json, double>> numbers = {{Json(2), 2.0}, {Json("0.25"), 0.25}, {Json(false), 0.0}};
  for (const auto& [value, expected] : numbers) EXPECT_DOUBLE_EQ(to_number("k", value), expected) << value.dump();
  const std::vector<std::pair<Json, std::string>> texts = {
      {Json("sam"), "sam"}, {Json(), "None"}, {Json(true), "True"}, {Json(3), "3"}, {Json(0.5), "0.5"}};
  for (const auto& [value, expected] : texts) EXPECT_EQ(to_text(value), expected) << value.dump();
}

TEST(ValueRules, AValueThatDoesNotConvertNamesTheKeyAndTheValue) {
  try {
    // Text is stricter than a number: 7.9 truncates to 7, but "1.5" is refused.
    to_integer("r_erode", Json("1.5"));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "job parameter 'r_erode' is not a whole number: '1.5'");
  }
  try {
    to_number("soft_shift", Json::array({1}));
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "job parameter 'soft_shift' is not a number: [1]");
  }
  // Null has the wrong type, while "high" has a usable type but no numeric value, hence the
  // different kinds.
  EXPECT_THROW(to_integer("window", Json()), TypeError);
  EXPECT_THROW(to_number("threshold", Json("high")), ValueError);
}

TEST(ValueRules, AKeyPresentWithNullIsKeptApartFromAnAbsentOne) {
  const Json values{{"null", nullptr}, {"zero", 0}, {"one", 1}};
  // Params keeps a reference, so the map has to be a named object that outlives it.
  const Params p(values);
  EXPECT_TRUE(p.present("null"));
  EXPECT_FALSE(p.present("absent"));
  EXPECT_EQ(p.with_default("null", 5), Json());
  EXPECT_EQ(p.with_default("absent", 5), 5);
  // Zero is present yet not set, so when_set replaces it, where with_default would have kept it.
  EXPECT_EQ(p.when_set("zero", 5), 5);
  EXPECT_EQ(p.when_set("one", 5), 1);
  EXPECT_EQ(p.given("absent"), Json());
  EXPECT_EQ(p.required("null"), Json());
  try {
    p.required("absent");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'absent'");
  }
  EXPECT_FALSE(p.flag("zero"));
  EXPECT_TRUE(p.flag("one"));
}

}  // namespace
}  // namespace twk::job_router::detail
