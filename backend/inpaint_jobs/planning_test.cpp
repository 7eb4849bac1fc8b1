/*
 * Checks the window arithmetic and the reading of normalised boxes against tables of inputs and
 * expected results. The padding rule is tested on chosen lengths and then by its properties over a
 * whole range, and the window rule adds a ceiling on top of it. The box cases cover clamping, text
 * numbers and values that must give no box.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

TEST(WindowRules, PaddedLengthIsTheNextEightMPlusFive) {
  const std::vector<std::pair<long long, long long>> cases = {
      {1, 5},   {5, 5},   {6, 13},  {13, 13}, {14, 21}, {21, 21},  {84, 85},  {85, 85},
      {86, 93}, {196, 197}, {197, 197}, {198, 205}, {0, 5}, {-1, 5}, {-2, 5}};
  for (const auto& [n_real, padded] : cases) {
    EXPECT_EQ(padded_length(n_real), padded) << n_real;
  }
  for (long long n = 1; n <= 300; ++n) {
    const long long padded = padded_length(n);
    // Together the three checks pin one answer: the right remainder, not below n, and less than 8
    // above it, so no smaller length would fit.
    EXPECT_EQ(padded % 8, 5) << n;
    EXPECT_GE(padded, n);
    EXPECT_LT(padded - n, 8) << n;
  }
}

TEST(WindowRules, FitTemporalWindow) {
  struct Case {
    long long n_real;
    long long ceiling;
    long long window;
  };
  // 40 frames pad to 45 and fit under 49, while 46 would pad to 53 and are cut to 49. Zero or
  // negative counts take the ceiling, not the padded length of 5.
  const std::vector<Case> cases = {
      {46, 49, 49}, {40, 49, 45}, {1, 85, 5},   {6, 85, 13},  {80, 85, 85}, {86, 85, 85},
      {200, 85, 85}, {0, 85, 85}, {-4, 85, 85}, {13, 13, 13}, {14, 13, 13}, {0, 49, 49}};
  for (const Case& c : cases) {
    EXPECT_EQ(fit_temporal_window(c.n_real, c.ceiling), c.window) << c.n_real << " / " << c.ceiling;
  }
  EXPECT_EQ(fit_temporal_window(100), DEFAULT_TEMPORAL);
  // The defaults are themselves of the form 8m + 5, so padding leaves them unchanged.
  EXPECT_EQ(padded_length(DEFAULT_TEMPORAL), DEFAULT_TEMPORAL);
  EXPECT_EQ(padded_length(DEFAULT_MAX_FRAMES), DEFAULT_MAX_FRAMES);
}

TEST(CropPlan, CoerceNormBbox) {
  using Box = std::optional<std::array<double, 4>>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Reversed corners are refused, not swapped. A box from 1.2 to 1.5 clamps to 1.0 on both sides
  // and has no width left, and a NaN right edge is expected to read as 1.0.
  const std::vector<std::pair<Json, Box>> cases = {
      {{0.2, 0.3, 0.6, 0.9}, std::array{0.2, 0.3, 0.6, 0.9}},
      {{0, 0, 1, 1}, std::array{0.0, 0.0, 1.0, 1.0}},
      {{-0.5, 0.1, 0.4, 1.7}, std::array{0.0, 0.1, 0.4, 1.0}},
      {{0.6, 0.1, 0.2, 0.5}, std::nullopt},
      {{0.5, 0.5, 0.5, 0.8}, std::nullopt},
      {{1.2, 0.1, 1.5, 0.4}, std::nullopt},
      {{0.1, 0.2, 0.3}, std::nullopt},
      {{0.1, 0.2, 0.3, 0.4, 0.5}, std::nullopt},
      {{0.1, "left", 0.3, 0.4}, std::nullopt},
      {{0.1, nullptr, 0.3, 0.4}, std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json("0.1 0.2 0.3 0.4"), std::nullopt},
      {{"0.1", " 0.2", "0.6", "0.9"}, std::array{0.1, 0.2, 0.6, 0.9}},
      {{-inf, 0.0, inf, 0.5}, std::array{0.0, 0.0, 1.0, 0.5}},
      {{0.2, 0.0, nan, 0.5}, std::array{0.2, 0.0, 1.0, 0.5}},
  };
  for (const auto& [bbox, expected] : cases) {
    EXPECT_EQ(coerce_norm_bbox(bbox), expected) << bbox.dump();
  }
}

}  // namespace
}  // namespace twk::inpaint_jobs::detail
