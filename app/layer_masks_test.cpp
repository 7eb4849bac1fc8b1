#include "app/layer_masks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/fs.hpp"

namespace twk::app::layer_masks {
namespace {

namespace fs = std::filesystem;
using twk::fs::TempDir;

TEST(LayerMasks, FindsAMaskPastUnreadableEntries) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "alpha" / "Hard" / "layer_2";
  fs::create_directories(folder);
  // Many self-looping links, whose type cannot be read, so that at least one is
  // listed before the real mask.
  for (int i = 0; i < 32; ++i) {
    const fs::path link = folder / ("loop_" + std::to_string(i) + "_001001.png");
    fs::create_symlink(link, link);
  }
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 2LL, 1001));
  std::ofstream(folder / "layer_2_001005.png") << "x";
  EXPECT_TRUE(layer_offers_masks(tmp.path(), 2LL, 1001));
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 2LL, 1006));
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 3LL, 1001));
}

TEST(LayerMasks, ResolvesTheBoundFolderFirstThenTheTrackedOne) {
  TempDir tmp;
  const fs::path tracked = tmp.path() / "alpha" / "Hard" / "layer_4";
  const fs::path bound = tmp.path() / "imports" / "matte";
  fs::create_directories(tracked);
  fs::create_directories(bound);
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), std::nullopt);
  std::ofstream(tracked / "layer_4_001001.png") << "x";
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, std::nullopt, 1001), tracked);
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), tracked);  // the bound one is empty
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, std::nullopt, 1002), std::nullopt);
  std::ofstream(bound / "matte.0007.png") << "x";  // its own numbering
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), bound);
}

}  // namespace
}  // namespace twk::app::layer_masks
