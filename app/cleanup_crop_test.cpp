/*
 * Checks the size parsing, the box conversions and the crop plan. The plan tests mostly assert
 * properties, such as the box lying inside the crop and the crop inside the plate, rather than
 * exact numbers, so the rounding may change without breaking them.
 */
#include "app/cleanup_crop.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::cleanup_crop {
namespace {

TEST(CleanupCrop, AreaOfReadsHxW) {
  EXPECT_EQ(area_of("384x672"), 258048);
  // Covers a missing separator, a missing side, a side that is no number, and sides of zero or
  // less.
  for (const char* bad : {"384", "x672", "384x", "ax672", "0x672", "-4x672", ""}) {
    EXPECT_THROW(area_of(bad), ValueError) << bad;
  }
}

TEST(CleanupCrop, FullFrameAndPixels) {
  EXPECT_TRUE(is_full_frame({0.0, 0.0, 1.0, 1.0}));
  EXPECT_FALSE(is_full_frame({0.0, 0.0, 0.9, 1.0}));
  EXPECT_EQ(norm_to_px({0.25, 0.5, 0.75, 1.0}, {1920, 1080}), (PixelBox{480, 540, 960, 540}));
  EXPECT_EQ(norm_to_px({0.5, 0.1, 0.5001, 0.4}, {1920, 1080})[2], 0);
}

TEST(CleanupCrop, WithoutABoxTheWholePlate) {
  const CropPlan whole = plan(std::nullopt, 384 * 672, {1920, 1080});
  EXPECT_FALSE(whole.crop_px);
  EXPECT_EQ(whole.sample_wh.first % 16, 0);
  EXPECT_EQ(whole.sample_wh.second % 16, 0);
  // Rounding each side to 16 shifts the area, so a tenth is allowed; this plate gives 672x384,
  // which meets it exactly.
  EXPECT_NEAR(static_cast<double>(whole.sample_wh.first * whole.sample_wh.second), 384.0 * 672.0,
              384.0 * 672.0 * 0.1);
  EXPECT_EQ(whole.sample_size,
            std::to_string(whole.sample_wh.second) + "x" + std::to_string(whole.sample_wh.first));
}

TEST(CleanupCrop, TheCropHoldsTheBoxInsideThePlate) {
  struct Case {
    PixelBox box;
    Size plate;
  };
  // The strip on the top edge needs shifting: it grows from 60 to 64 rows around row 30, which
  // would start at -2.
  const std::vector<Case> cases = {{{100, 100, 200, 400}, {1920, 1080}},
                                   {{1800, 900, 100, 150}, {1920, 1080}},
                                   {{0, 0, 1900, 60}, {1920, 1080}},
                                   {{10, 10, 50, 50}, {640, 360}}};
  for (const Case& c : cases) {
    const CropPlan cut = plan(c.box, 384 * 672, c.plate);
    ASSERT_TRUE(cut.crop_px) << c.box[0];
    const auto [x, y, w, h] = *cut.crop_px;
    EXPECT_LE(x, c.box[0]);
    EXPECT_LE(y, c.box[1]);
    EXPECT_GE(x + w, c.box[0] + c.box[2]);
    EXPECT_GE(y + h, c.box[1] + c.box[3]);
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + w, c.plate.first);
    EXPECT_LE(y + h, c.plate.second);
    EXPECT_EQ(cut.sample_wh.first % 16, 0);
    EXPECT_EQ(cut.sample_wh.second % 16, 0);
  }
  // The sample's aspect of 1.75 asks for 1097 rows, which the plate cuts to 1080, so the crop is
  // the whole plate and is dropped.
  EXPECT_FALSE(plan(PixelBox{0, 0, 1920, 1080}, 384 * 672, {1920, 1080}).crop_px);
}

}  // namespace
}  // namespace twk::app::cleanup_crop
