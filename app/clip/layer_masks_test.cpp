/*
 * Runs the layer-mask functions against real files in temporary clip folders. Most tests build a
 * small tree, ask a question, add one file and ask again, so the order of statements within a test
 * is part of what it checks. The mask files hold the single letter x, so the expected answers rest
 * on file names, folders and stamps, not on picture content. Where a start frame is given it lies
 * near 1001, so 0-based index 0 is disk frame 1001.
 */
#include "app/clip/layer_masks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/frame_naming.hpp"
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
    // The link's name reads like a mask of frame 1001, so a check by name alone would accept it;
    // what rules it out is that its target cannot be resolved.
    const fs::path link = folder / ("loop_" + std::to_string(i) + "_001001.png");
    fs::create_symlink(link, link);
  }
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 2LL, 1001));
  // The real mask joins the 32 loops, so the search has to carry on past entries it cannot read
  // instead of giving up with false.
  std::ofstream(folder / "layer_2_001005.png") << "x";
  EXPECT_TRUE(layer_offers_masks(tmp.path(), 2LL, 1001));
  // Frame 1005 lies before a start of 1006, so the same folder now offers nothing.
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 2LL, 1006));
  EXPECT_FALSE(layer_offers_masks(tmp.path(), 3LL, 1001));
}

TEST(LayerMasks, ResolvesTheBoundFolderFirstThenTheTrackedOne) {
  TempDir tmp;
  const fs::path tracked = tmp.path() / "alpha" / "Hard" / "layer_4";
  const fs::path bound = tmp.path() / "imports" / "matte";
  fs::create_directories(tracked);
  fs::create_directories(bound);
  // Both folders exist but are empty, and an empty folder counts the same as none.
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), std::nullopt);
  std::ofstream(tracked / "layer_4_001001.png") << "x";
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, std::nullopt, 1001), tracked);
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), tracked);  // the bound one is empty
  // The one tracked mask is frame 1001, which falls before the start frame 1002.
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, std::nullopt, 1002), std::nullopt);
  std::ofstream(bound / "matte.0007.png") << "x";  // its own numbering
  // Frame 7 is far below the start frame 1001 and the bound folder still wins: the start frame
  // limits the tracked folder, not the bound one.
  EXPECT_EQ(resolve_layer_mask_dir(tmp.path(), 4, bound, 1001), bound);
}

TEST(LayerMasks, MaskAgeFolderIsTheBoundOneWhenItHoldsMasks) {
  TempDir tmp;
  const fs::path tracked = tmp.path() / "alpha" / "Hard" / "layer_4";
  const fs::path bound = tmp.path() / "imports" / "matte";
  fs::create_directories(bound);
  EXPECT_FALSE(dir_has_mask_pngs(bound));
  EXPECT_FALSE(dir_has_mask_pngs(tmp.path() / "missing"));
  // The tracked folder was not created in this test; its path is returned all the same, so callers
  // must cope with a folder that is missing.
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
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), std::nullopt);
  fs::create_directories(folder);
  std::ofstream(folder / "layer_2_001001.png") << "x";
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), std::nullopt);  // unstamped
  layer_artifacts::stamp_artifact_identity(folder, "uid-old", 2, "edge_light");
  EXPECT_EQ(owned_engine_result(tmp.path(), "uid-new", 2, "edge_light"), std::nullopt);
  // The stamp differs from the asked uid in letter case and a trailing space and still has to
  // match on the next line. It also replaces the stamp of the old layer.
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
  // In/out points are inclusive, so 2 to 5 becomes 2 to 6 with the end excluded. With 10 frames,
  // an out point of 50 is cut to end 10, and a range from 12 on has nothing left. A frame count of
  // 0 means unknown and cuts nothing.
  for (const Case& c : std::vector<Case>{{std::nullopt, 10, std::pair{0LL, 10LL}},
                                         {std::nullopt, 0, std::nullopt},
                                         {std::pair{2LL, 5LL}, 10, std::pair{2LL, 6LL}},
                                         {std::pair{2LL, 50LL}, 10, std::pair{2LL, 10LL}},
                                         {std::pair{2LL, 5LL}, 0, std::pair{2LL, 6LL}},
                                         {std::pair{12LL, 15LL}, 10, std::nullopt}}) {
    EXPECT_EQ(expected_clip_frame_range(c.in_out, c.frame_count), c.expected) << c.frame_count;
  }
}

// A mask folder with masks at these 0-based indexes from start frame 1001.
fs::path masks_at(const fs::path& folder, const std::vector<long long>& indexes) {
  fs::create_directories(folder);
  for (const long long index : indexes) {
    // The two fixed zeros give a six-digit number as long as 1001 + index has four digits: index
    // 20 makes layer_3_001021.png.
    std::ofstream(folder / ("layer_3_00" + std::to_string(1001 + index) + ".png")) << "x";
  }
  return folder;
}

TEST(LayerMasks, CoverageNamesTheMissingFramesOfTheRange) {
  TempDir tmp;
  // Indexes 9 and 20 lie outside the first two ranges and must not raise their counts: range 0 to
  // 7 finds 0, 1, 2, 5 and 6, so 5 of 7.
  const fs::path folder = masks_at(tmp.path() / "m", {0, 1, 2, 5, 6, 9, 20});
  std::ofstream(folder / "notes.txt") << "x";
  struct Case {
    std::pair<long long, long long> range;
    long long present;
    std::vector<long long> missing;
    std::optional<std::string> message;
  } cases[] = {
      {{0, 3}, 3, {}, std::nullopt},
      {{0, 7}, 5, {3, 4},
       "Masks of layer 3 cover 5 of 7 frames; none for 1004-1005. Track or paint the missing frames, turn on "
       "Fill missing masks, or set IN/OUT to a range that has them all."},
      {{5, 21}, 4, {7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       "Masks of layer 3 cover 4 of 16 frames; none for 1008-1009, 1011-1020. Track or paint the missing "
       "frames, turn on Fill missing masks, or set IN/OUT to a range that has them all."},
  };
  for (const Case& c : cases) {
    const MaskCoverage got = inspect_mask_coverage(folder, c.range, 1001);
    EXPECT_EQ(got.present, c.present) << c.range.first;
    EXPECT_EQ(got.missing, c.missing) << c.range.first;
    // Missing indexes become disk frames by adding 1001 and neighbours join into runs: 7 and 8
    // give 1008-1009, and 10 to 19 give 1011-1020.
    EXPECT_EQ(incomplete_mask_coverage_message(got, 3, 1001), c.message) << c.range.first;
  }
  const MaskCoverage none = inspect_mask_coverage(tmp.path() / "missing", {0, 2}, 1001);
  EXPECT_EQ(none.missing, (std::vector<long long>{0, 1}));
}

TEST(LayerMasks, CoverageMessageShortensAManyGappedRange) {
  TempDir tmp;
  const fs::path folder = masks_at(tmp.path() / "m", {0, 2, 4, 6, 8, 10, 12, 14});
  // The odd indexes 1 to 13 are missing, seven runs of one frame each. Five are spelled out, 1002
  // to 1010, and the other two are counted. Taking the text out of the optional relies on the
  // coverage being incomplete.
  const std::string text = *incomplete_mask_coverage_message(inspect_mask_coverage(folder, {0, 15}, 1001), 3, 1001);
  EXPECT_NE(text.find("none for 1002, 1004, 1006, 1008, 1010 and 2 more frame(s). "), std::string::npos) << text;
}

TEST(LayerMasks, FirstGapAndItsRefusal) {
  // A repeated index and a step back count as gaps too, as 3, 3 and 7, 6 show; lists of no or one
  // index have none.
  const struct {
    std::vector<long long> indices;
    std::optional<std::size_t> gap;
  } cases[] = {{{}, std::nullopt},           {{4}, std::nullopt},  {{40, 41, 42}, std::nullopt},
               {{0, 1, 2, 5, 6}, 3},         {{3, 3}, 1},          {{7, 6}, 1}};
  for (const auto& c : cases) EXPECT_EQ(first_gap(c.indices), c.gap) << c.indices.size();

  const std::vector<long long> selected = {0, 1, 2, 5, 6};
  // A gap position is at least 1, so selected[g - 1] exists. Here g is 3, and the indexes 2 and 5
  // on either side become frames 1003 and 1006.
  const std::size_t g = *first_gap(selected);
  EXPECT_EQ(mask_gap_message("VOID", 3, frame_naming::to_disk_number(selected[g - 1], 1001),
                             frame_naming::to_disk_number(selected[g], 1001)),
            "VOID: masks for layer 3 jump from frame 1003 to 1006. A cleanup covers one unbroken range -- track "
            "or paint the missing frames, or set IN/OUT to a range that has them all.");
}

}  // namespace
}  // namespace twk::app::layer_masks
