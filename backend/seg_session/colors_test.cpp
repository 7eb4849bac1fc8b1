/*
 * Checks the layer colour helpers: hex text to HSV and back, hue distance on a wheel that wraps at
 * 1, and the allocator that draws hues until one lies far enough from those in use. A scripted
 * random source records the draws and their bounds, so the expected colour can be worked out
 * exactly. The last test leaves that source out and can therefore check just the form and the
 * ranges of the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"

namespace twk::seg_session {
namespace {

// Plays back scripted hues and records every draw.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<double> hues) : hues_(std::move(hues)) {}
  double random() override {
    calls.push_back("random");
    // A script that has run out yields 0.0 instead of failing, so tests that care about extra
    // draws count the calls.
    const double hue = hues_.empty() ? 0.0 : hues_.front();
    if (!hues_.empty()) hues_.pop_front();
    return hue;
  }
  double uniform(double low, double high) override {
    calls.push_back("uniform");
    bounds.emplace_back(low, high);
    // Handing back the low bound makes saturation and value the first ends of their ranges.
    return low;
  }
  std::vector<std::string> calls;
  std::vector<std::pair<double, double>> bounds;

 private:
  std::deque<double> hues_;
};

TEST(Colours, PaletteSurvivesTheRoundTrip) {
  for (std::string_view colour : LAYER_COLORS) {
    const detail::Hsv hsv = detail::_hex_to_hsv(colour);
    EXPECT_EQ(detail::_hsv_to_hex(hsv.h, hsv.s, hsv.v), colour);
  }
}

TEST(Colours, PaletteRanges) {
  EXPECT_DOUBLE_EQ(detail::SAT_RANGE().first, 96.0 / 203.0);
  EXPECT_DOUBLE_EQ(detail::SAT_RANGE().second, 178.0 / 255.0);
  EXPECT_DOUBLE_EQ(detail::VAL_RANGE().first, 203.0 / 255.0);
  EXPECT_DOUBLE_EQ(detail::VAL_RANGE().second, 1.0);
  EXPECT_EQ(detail::MIN_HUE_GAP, 0.05);
  EXPECT_EQ(detail::PALETTE_HSV().size(), 10u);
}

TEST(Colours, ReadingColourTexts) {
  const detail::Hsv reference = detail::_hex_to_hsv("#FF6B6B");
  for (std::string_view same : {"#ff6b6b", "FF6B6B", "##FF6B6B", "#FF6B6B80"}) {
    const detail::Hsv hsv = detail::_hex_to_hsv(same);
    EXPECT_EQ(hsv.h, reference.h) << same;
    EXPECT_EQ(hsv.s, reference.s) << same;
    EXPECT_EQ(hsv.v, reference.v) << same;
  }
  // "#FFFFF": the last channel is the one digit F.
  const detail::Hsv short_blue = detail::_hex_to_hsv("#FFFFF");
  // A lone F reads as 15 and is written back as 0F.
  EXPECT_EQ(detail::_hsv_to_hex(short_blue.h, short_blue.s, short_blue.v), "#FFFF0F");
  for (std::string_view bad : {"#FFFF", "", "#GG0000", "#"}) {
    EXPECT_THROW(detail::_hex_to_hsv(bad), ValueError) << bad;
  }
}

TEST(Colours, WritingColourTexts) {
  struct Case {
    double h, s, v;
    std::string_view text;
  };
  // -0.25 wraps to 0.75. Halves go to the even channel value: 127.5 becomes 128 (80) in the first
  // row, 254.5 becomes 254 (FE).
  const std::vector<Case> cases = {
      {0.75, 0.5, 1.0, "#BF80FF"},        {-0.25, 0.5, 1.0, "#BF80FF"},
      {1.0, 0.0, 1.0, "#FFFFFF"},         {0.0, 0.0, 254.5 / 255.0, "#FEFEFE"},
      {0.0, 0.0, 7.0 / 255.0, "#070707"}, {1.0, 1.0, 1.0, "#FF0000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(detail::_hsv_to_hex(c.h, c.s, c.v), c.text) << c.h << " " << c.s << " " << c.v;
  }
  EXPECT_NEAR(detail::_hue_distance(0.95, 0.05), 0.1, 1e-12);
  EXPECT_NEAR(detail::_hue_distance(0.2, 0.7), 0.5, 1e-12);
}

TEST(Colours, FirstHueIsTakenWhenNothingIsInUse) {
  for (const auto& used :
       std::vector<std::vector<std::optional<std::string>>>{{}, {std::nullopt, "#XYZ", "#FFF"}}) {
    ScriptedRandom rng({0.3});
    const std::string colour = allocate_layer_color(used, &rng);
    EXPECT_EQ(rng.calls, (std::vector<std::string>{"random", "uniform", "uniform"}));
    EXPECT_EQ(rng.bounds[0], detail::SAT_RANGE());
    EXPECT_EQ(rng.bounds[1], detail::VAL_RANGE());
    EXPECT_EQ(colour,
              detail::_hsv_to_hex(0.3, detail::SAT_RANGE().first, detail::VAL_RANGE().first));
  }
}

// Red has hue 0, so the first draw lies exactly MIN_HUE_GAP away. A strict comparison would draw
// again and take 0.5.
TEST(Colours, HueExactlyAtTheGapIsAcceptedAtOnce) {
  ScriptedRandom rng({0.05, 0.5});
  const std::string colour = allocate_layer_color({"#FF0000"}, &rng);
  EXPECT_EQ(std::count(rng.calls.begin(), rng.calls.end(), "random"), 1);
  EXPECT_EQ(colour,
            detail::_hsv_to_hex(0.05, detail::SAT_RANGE().first, detail::VAL_RANGE().first));
}

TEST(Colours, CrowdedWheelTakesTheEarliestWidestGap) {
  std::vector<std::optional<std::string>> used;
  std::vector<double> hues;
  // Hues 0.05 apart leave at most about 0.025 to the nearest one, so no draw can pass the gap and
  // the 64 tries run out.
  for (int i = 0; i < 20; ++i) {
    used.push_back(detail::_hsv_to_hex(i * 0.05, 0.5, 1.0));
    // Eight-bit channels shift the hue slightly; the allocator sees the shifted one, so the
    // midpoints are built from it.
    hues.push_back(detail::_hex_to_hsv(*used.back()).h);
  }
  const double widest = (hues[3] + hues[4]) / 2.0;
  const double narrower = hues[7] + (hues[8] - hues[7]) / 4.0;
  std::deque<double> draws;
  for (int i = 0; i < 64; ++i) draws.push_back(hues[static_cast<std::size_t>(i % 20)]);
  draws[5] = narrower;
  draws[10] = widest;
  draws[40] = widest;  // a tie: the earlier try stays
  ScriptedRandom rng(draws);
  const std::string colour = allocate_layer_color(used, &rng);
  EXPECT_EQ(std::count(rng.calls.begin(), rng.calls.end(), "random"), 64);
  EXPECT_EQ(colour,
            detail::_hsv_to_hex(widest, detail::SAT_RANGE().first, detail::VAL_RANGE().first));
}

TEST(Colours, ProcessGeneratorStaysInThePaletteRanges) {
  std::vector<std::optional<std::string>> used(LAYER_COLORS.begin(), LAYER_COLORS.end());
  for (int i = 0; i < 50; ++i) {
    const std::string colour = allocate_layer_color(used);
    ASSERT_THAT(colour, testing::MatchesRegex("#[0-9A-F]{6}"));
    const detail::Hsv hsv = detail::_hex_to_hsv(colour);
    // The slack covers rounding to eight-bit channels.
    EXPECT_GE(hsv.s, detail::SAT_RANGE().first - 0.01);
    EXPECT_LE(hsv.s, detail::SAT_RANGE().second + 0.01);
    EXPECT_GE(hsv.v, detail::VAL_RANGE().first - 0.005);
    // The list grows to 60 colours, while the wheel has room for about 20 hues at 0.05 apart, so
    // later rounds need the fallback.
    used.push_back(colour);
  }
}

}  // namespace
}  // namespace twk::seg_session
