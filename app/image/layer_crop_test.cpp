/*
 * Checks window planning from fractions and from pixel boxes, then the settings behind it. Those
 * settings outlast a single test, so the planning tests hold a guard object that resets the
 * overscan, and the settings test switches cropping back on itself.
 */
#include "app/image/layer_crop.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::layer_crop {
namespace {

using crop_window::CropWindow;

struct Overscan {
  explicit Overscan(double share) { set_overscan(share); }
  // Runs on an early return from a failed ASSERT too, so the share does not carry over into the
  // next test. It restores the default, not the value found before.
  ~Overscan() { set_overscan(DEFAULT_OVERSCAN); }
};

TEST(LayerCrop, StoredBoxesBecomeWindowsGrownByTheOverscan) {
  const Overscan none(0.0);
  const auto windows = windows_for_layer(
      {{3, {0.25, 0.5, 0.75, 1.0}}, {4, {0.0, 0.0, 1.0, 1.0}}, {5, {0.5, 0.5, 0.5, 0.9}}}, 100, 50);
  ASSERT_EQ(windows.size(), 2u);  // frame 5's box has no width
  EXPECT_EQ(windows.at(3).box, (CropWindow{25, 25, 74, 49}));
  EXPECT_EQ(windows.at(4).box, (CropWindow{0, 0, 99, 49}));
  set_overscan(0.2);
  EXPECT_EQ(windows_for_layer({{3, {0.25, 0.5, 0.75, 1.0}}}, 100, 50).at(3).box,
            (CropWindow{15, 20, 84, 49}));  // 10 px wider each side, 5 taller, kept on the plate
  EXPECT_FALSE(overscan_is_default());
}

TEST(LayerCrop, PlannedWindowsFollowTheBoxesAndCoverFramesWithoutOne) {
  const Overscan none(0.0);
  const std::map<long long, crop_window::Box> boxes{{0, {10, 10, 19, 19}}, {2, {40, 20, 59, 29}}};
  // Position 1 has no box, so it is the one that exercises the union.
  const auto windows = plan_for_layer(boxes, 100, 50, {0, 1, 2});
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows.at(0).box, (CropWindow{10, 10, 19, 19}));
  EXPECT_EQ(windows.at(1).box, (CropWindow{10, 10, 59, 29}));  // all boxes together
  EXPECT_EQ(windows.at(2).box, (CropWindow{40, 20, 59, 29}));
  EXPECT_TRUE(plan_for_layer({}, 100, 50, {0, 1}).empty());
}

TEST(LayerCrop, Settings) {
  EXPECT_TRUE(enabled());
  set_enabled(false);
  EXPECT_FALSE(enabled());
  set_enabled(true);
  EXPECT_TRUE(overscan_is_default());
  // The refusal comes before anything is stored, so the default stays in force.
  EXPECT_THROW(set_overscan(-0.5), ValueError);
}

}  // namespace
}  // namespace twk::app::layer_crop
