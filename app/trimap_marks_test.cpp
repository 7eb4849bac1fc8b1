#include "app/trimap_marks.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::trimap_marks {
namespace {

TEST(TrimapMarks, MarksAreKeptWholeAndNonObjectsDropped) {
  const Json stored = Json::parse(R"([{"kind": "fg", "r": 4}, 3, null, {"kind": "bg"}])");
  const std::vector<TrimapMark> marks = marks_from_dicts(stored);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].to_dict(), stored[0]);
  EXPECT_EQ(marks[1].to_dict(), stored[3]);
  EXPECT_TRUE(marks_from_dicts(Json::object()).empty());
}

TEST(TrimapMarks, CarryRoundTripsAndRefusesOtherKinds) {
  TrimapCarry carry;
  carry.pictures = {{4, "tok"}};
  carry.stamps = {{4, "sig"}};
  carry.dropped = {2, 7};
  EXPECT_EQ(TrimapCarry::from_dict(carry.to_dict()), carry);
  EXPECT_FALSE(TrimapCarry::from_dict(Json()));
  EXPECT_EQ(TrimapCarry::from_dict(Json::object()), TrimapCarry());
  EXPECT_THROW(TrimapCarry::from_dict(Json::array()), TypeError);
  EXPECT_THROW(TrimapCarry::from_dict(Json{{"pictures", {{"4", 5}}}}), TypeError);
  EXPECT_THROW(TrimapCarry::from_dict(Json{{"pictures", {{"x", "tok"}}}}), ValueError);
}

}  // namespace
}  // namespace twk::app::trimap_marks
