/*
 * Runs the folder look-up on a temporary clip and the crop choice under both states of the
 * layer-crop switch.
 */
#include "app/image/refine_source.hpp"

#include <gtest/gtest.h>

#include "app/image/layer_crop.hpp"
#include "core/fs.hpp"

namespace twk::app::refine_source {
namespace {

TEST(RefineSource, AKeyedFolderCountsOnceItHoldsMasks) {
  fs::TempDir clip;
  EXPECT_EQ(keyed_mask_dir(clip.path(), 3), std::nullopt);
  const std::filesystem::path folder = keyed_layer_dir(clip.path(), 3);
  EXPECT_EQ(folder, clip.path() / "alpha/keyed/layer_3");
  std::filesystem::create_directories(folder);
  EXPECT_EQ(keyed_mask_dir(clip.path(), 3), std::nullopt);
  // The look-up goes by file names and never decodes the picture, so one byte of text will do.
  fs::write_atomic(folder / "layer_3_001001.png", "x");
  EXPECT_EQ(keyed_mask_dir(clip.path(), 3), folder);
}

TEST(RefineSource, OnlyTrackedMasksAreMattedInCropWindows) {
  EXPECT_TRUE(uses_layer_crop(false));
  EXPECT_FALSE(uses_layer_crop(true));
  layer_crop::set_enabled(false);
  EXPECT_FALSE(uses_layer_crop(false));
  // The switch outlives this test, so it goes back on for those that follow.
  layer_crop::set_enabled(true);
}

}  // namespace
}  // namespace twk::app::refine_source
