// The Edge Light window arithmetic and the lower input that fits.

#include <gtest/gtest.h>

#include "app/edge_light/sizes.hpp"

namespace twk::app::edge_light {
namespace {

TEST(EdgeLightSizes, WindowLengths) {
  struct Case {
    long long total, ceiling, overlap, grain, want;
  };
  // In the second case 5 frames round up to two grains of 4, giving 8. In the fourth, 1 frame is
  // raised to overlap + 1 = 3. In the fifth, an empty span counts as 1 frame and rounds up to 4.
  const Case cases[] = {
      {12, 8, 2, 4, 8},   // the ceiling
      {5, 8, 2, 4, 8},    // a short span on whole grains
      {3, 8, 0, 1, 3},    // the span itself
      {1, 8, 2, 1, 3},    // never left without a new frame
      {0, 8, 0, 4, 4},
      {40, 16, 4, 4, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_length(c.total, c.ceiling, c.overlap, c.grain), c.want) << c.total << " " << c.overlap;
  }
  EXPECT_EQ(window_ceiling(false), WINDOW_CEILING);
  EXPECT_EQ(window_ceiling(true), ACCELERATED_WINDOW_CEILING);
}

TEST(EdgeLightSizes, PlannedWindowsOverlapAndPadTheLast) {
  EXPECT_EQ(plan_windows(12, 8, 2, 4), (std::vector<PlannedWindow>{{0, 8, 8}, {6, 14, 8}}));
  // Starts advance by 6 - 2 = 4. The window at 8 has 3 frames inside the span, padded to 4; the
  // full windows would round up from 6 to 8 but are capped at their length.
  EXPECT_EQ(plan_windows(11, 6, 2, 4), (std::vector<PlannedWindow>{{0, 6, 6}, {4, 10, 6}, {8, 14, 4}}));
  EXPECT_EQ(plan_windows(5, 8, 0, 1), (std::vector<PlannedWindow>{{0, 8, 5}}));
  EXPECT_EQ(plan_windows(8, 4, 0, 4), (std::vector<PlannedWindow>{{0, 4, 4}, {4, 8, 4}}));
  EXPECT_TRUE(plan_windows(0, 8, 2, 4).empty());
  // An overlap as long as the window would make the step 0, and the planning loop would never
  // advance.
  EXPECT_THROW(plan_windows(5, 4, 4, 1), SettingsError);
}

TEST(EdgeLightSizes, TemporalSettingsThatCannotRun) {
  EXPECT_EQ(validate_temporal_settings(8, 0, 4), (std::pair<long long, long long>{8, 0}));
  const std::pair<std::array<long long, 3>, std::string> refused[] = {
      {{8, 2, 0}, "the decode chunk must be at least 1, not 0"},
      {{0, 0, 4}, "a window must hold at least 1 frame, not 0"},
      {{8, -1, 4}, "the overlap must be 0 frames or more, not -1"},
      {{8, 8, 4}, "an overlap of 8 frames leaves no new frame in a window of 8"},
  };
  // The second case also has an overlap not smaller than its window, so its expected text pins the
  // order of the checks.
  for (const auto& [args, text] : refused) {
    try {
      validate_temporal_settings(args[0], args[1], args[2]);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(EdgeLightSizes, TheLowerInputKeepsItsShapeOnTheStep) {
  const Need need = [](long long w, long long h, long long n) { return w * h * n; };
  // 1024x576 for 8 frames is 4718592; the first step down that fits 3 MB.
  const auto fitted = fit_input(1024, 576, 8, 3'000'000, need);
  // Stops the test here when nothing fitted, before the optional is dereferenced below.
  ASSERT_TRUE(fitted);
  EXPECT_LT(fitted->first * fitted->second * 8, 3'000'000);
  EXPECT_EQ(fitted->first % INPUT_STEP, 0);
  EXPECT_EQ(fitted->second % INPUT_STEP, 0);
  // The short side is tried at 544, 512, 480 and 448. At 480 the input is 832x480 and needs
  // 3194880, still too much. At 448 the long side scales to 796, goes down to 768 on the step, and
  // 768 * 448 * 8 = 2752512 fits.
  EXPECT_EQ(*fitted, (std::pair<long long, long long>{768, 448}));
  EXPECT_FALSE(fit_input(1024, 576, 8, 1000, need));
  // The search begins one step down, at 224, already under the minimum of 256, so no amount of
  // room helps.
  EXPECT_FALSE(fit_input(256, 256, 8, 1 << 30, need));  // nothing below the lowest
}

}  // namespace
}  // namespace twk::app::edge_light
