/*
 * Checks mask folder lookup, result ownership and expected frame ranges. The tests that touch the
 * disk work in a temporary folder and change it step by step, so each expectation depends on the
 * files made before it. The mask files hold just "x", since the lookup goes by file type and name
 * and never opens a picture.
 */
#include "app/layer_masks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/layer_artifacts.hpp"
#include "backend/clip_layout/clip_layout.hpp"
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
    // The extension and the number 1001 would both satisfy the lookup, so it is the file type
    // check alone that keeps these links from counting.
    const fs::path link = folder / ("loop_" + std::to_string(i) + "_001001.png");
    // Each link points to itself, so following it to find its type fails.
    fs::create_symlink(link, link);
  }
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 2LL, 1001));
  std::ofstream(folder / "layer_2_001005.png") << "x";
  EXPECT_TRUE(layer_offers_masks(tmp.path(), 2LL, 1001));
  // The one real mask is frame 1005, just below this start.
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 2LL, 1006));
  // No folder was made for layer 3, which must read as no masks and not as an error.
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 3LL, 1001));
}

TEST(LayerMasks, ResolvesTheBoundFolderFirstThenTheTrackedOne) {
  TempDir tmp;
  const fs::path tracked = tmp.path() / "alpha" / "Hard" / "layer_4";
  const fs::path bound = tmp.path() / "imports" / "matte";
  fs::create_directories(tracked);
  fs::create_directories(bound);
  // Both folders exist but hold nothing, so neither is chosen.
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), std::nullopt);
  std::ofstream(tracked / "layer_4_001001.png") << "x";
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, std::nullopt, 1001), tracked);
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), tracked);  // the bound one is empty
  // The tracked folder's only mask is frame 1001, one below the start asked for.
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, std::nullopt, 1002), std::nullopt);
  std::ofstream(bound / "matte.0007.png") << "x";  // its own numbering
  // Frame 7 lies far below 1001, yet the bound folder wins because the start frame is not applied
  // to it.
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), bound);
}

TEST(LayerMasks, MaskAgeFolderIsTheBoundOneWhenItHoldsMasks) {
  TempDir tmp;
  const fs::path tracked = tmp.path() / "alpha" / "Hard" / "layer_4";
  const fs::path bound = tmp.path() / "imports" / "matte";
  fs::create_directories(bound);
  EXPECT_FALSE(dir_has_mask_pngs(bound));
  EXPECT_FALSE(dir_has_mask_pngs(tmp.path() / "missing"));
  // The tracked folder was never created here; its path is returned all the same.
  EXPECT_EQ(mask_age_dir(tmp.path(), 4, bound), tracked);
  EXPECT_EQ(mask_age_dir(tmp.path(), 4, std::nullopt), tracked);
  std::ofstream(bound / "matte.0007.png") << "x";
  EXPECT_TRUE(dir_has_mask_pngs(bound));
  EXPECT_EQ(mask_age_dir(tmp.path(), 4, bound), bound);
}

// A layer number is handed out again after a delete: the old layer's result
// under that number is no result of the new layer.
TEST(LayerMasks, AnEngineResultIsOwnedOnlyUnderTheLayersStamp) {
  TempDir tmp;
  const fs::path folder = tmp.path() / clip_layout::alpha_layer_subdir("edge_light", 2);
  // The folder does not exist yet, so there are no frames to own.
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), std::nullopt);
  fs::create_directories(folder);
  std::ofstream(folder / "layer_2_001001.png") << "x";
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), std::nullopt);  // unstamped
  layer_artifacts::stamp_artifact_identity(folder, "uid-old", 2, "edge_light");
  // The frame is there, but the stamp names the former layer, so the new one gets nothing.
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), std::nullopt);
  // Stamping replaces the old stamp and leaves the picture in place. The trailing blank and the
  // upper case do not hinder the match.
  layer_artifacts::stamp_artifact_identity(folder, "UID-NEW ", 2, "edge_light");
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), folder);
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "mematte"), std::nullopt);
}

TEST(LayerMasks, ExpectedFrameRange) {
  using Range = std::optional<std::pair<long long, long long>>;
  struct Case {
    Range in_out;
    long long frame_count;
    Range expected;
  };
  // A count of 0 means unknown: without a range it gives none, and with 2 to 5 the end stays 6.
  // With 10 frames, 2 to 50 is cut to an end of 10.
  for (const Case& c : std::vector<Case>{{std::nullopt, 10, std::pair{0LL, 10LL}},
                                         {std::nullopt, 0, std::nullopt},
                                         {std::pair{2LL, 5LL}, 10, std::pair{2LL, 6LL}},
                                         {std::pair{2LL, 50LL}, 10, std::pair{2LL, 10LL}},
                                         {std::pair{2LL, 5LL}, 0, std::pair{2LL, 6LL}},
                                         {std::pair{12LL, 15LL}, 10, std::nullopt}}) {
    EXPECT_EQ(expected_clip_frame_range(c.in_out, c.frame_count), c.expected) << c.frame_count;
  }
}

}  // namespace
}  // namespace twk::app::layer_masks
