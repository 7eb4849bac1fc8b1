/*
 * Checks the storage forms of marks and carries, the queries on a carry, and the frame signature.
 * The cases sit where two things are easily confused: null and an empty object, an empty token and
 * none, a picture taken off and one never there.
 */
#include "app/trimap_marks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace twk::app::trimap_marks {
namespace {

TEST(TrimapMarks, MarksAreKeptWholeAndNonObjectsDropped) {
  const Json stored = Json::parse(R"([{"kind": "fg", "r": 4}, 3, null, {"kind": "bg"}])");
  const std::vector<TrimapMark> marks = marks_from_dicts(stored);
  // Stops the test here on a wrong count, since the next lines index into the list.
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
  // Null means there is no carry, while the empty object below is a carry with nothing in it.
  EXPECT_FALSE(TrimapCarry::from_dict(Json()));
  EXPECT_EQ(TrimapCarry::from_dict(Json::object()), TrimapCarry());
  EXPECT_THROW(TrimapCarry::from_dict(Json::array()), TypeError);
  EXPECT_THROW(TrimapCarry::from_dict(Json{{"pictures", {{"4", 5}}}}), TypeError);
  // The kinds are right here but the key is no frame number, so the integer conversion raises
  // ValueError instead of TypeError.
  EXPECT_THROW(TrimapCarry::from_dict(Json{{"pictures", {{"x", "tok"}}}}), ValueError);
}

TEST(TrimapMarks, CarryQueriesSkipPicturesTakenOff) {
  TrimapCarry carry;
  // Frame 5 has an empty token and must still count as carried; frame 9 is dropped without ever
  // having had a picture.
  carry.pictures = {{3, "a"}, {5, ""}, {8, "c"}};
  carry.dropped = {8, 9};
  EXPECT_TRUE(carry.on(3));
  EXPECT_TRUE(carry.on(5));
  EXPECT_FALSE(carry.on(8));
  EXPECT_FALSE(carry.on(9));
  EXPECT_EQ(carry.token_of(3), "a");
  EXPECT_EQ(carry.token_of(5), "");
  EXPECT_EQ(carry.token_of(8), std::nullopt);
  EXPECT_EQ(carry.live_frames(), (std::vector<long long>{3, 5}));
}

TEST(TrimapMarks, SignatureIsEmptyOnlyForNothingAndTracksEveryChange) {
  const TrimapMark fg(Json{{"kind", "fg"}, {"r", 4}});
  const TrimapMark fg_reordered(Json{{"r", 4}, {"kind", "fg"}});
  const TrimapMark bg(Json{{"kind", "bg"}});
  EXPECT_EQ(signature({}), "");
  // Near neighbours on purpose: the same mark with and without a token, and the same two marks in
  // both drawing orders.
  const std::vector<std::string> distinct = {
      signature({}, ""),      signature({}, "tok"), signature({fg}),
      signature({fg}, "tok"), signature({fg, bg}),  signature({bg, fg}),
  };
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_FALSE(distinct[i].empty()) << i;
    // Starting at i + 1 compares each pair once, 15 pairs for the six texts.
    for (std::size_t j = i + 1; j < distinct.size(); ++j)
      EXPECT_NE(distinct[i], distinct[j]) << i << j;
  }
  // Only the key order inside the mark differs, which must not count as a change.
  EXPECT_EQ(signature({fg_reordered}, "tok"), signature({fg}, "tok"));
}

}  // namespace
}  // namespace twk::app::trimap_marks
