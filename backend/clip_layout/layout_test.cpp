/*
 * Checks that ClipLayout turns a clip root into the expected full paths and that these agree with
 * the free functions that spell the same folders relative to the root. One table pins literal
 * folder names, so a renamed folder fails here even when both spellings change together. The other
 * tests cover the run id rule, the parts that tell mask files apart, where the support folder
 * sits, and that asking for a path leaves the disk untouched.
 */
#include <gtest/gtest.h>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::clip_layout {
namespace {

// The expected side is written out as plain text on purpose: an engine or clean-up kind maps to a
// folder with another name, as "edge_light" does to Pre_Soft, while an unknown one is used as its
// own folder name.
TEST(ClipLayout, GettersJoinTheRelativeNames) {
  const ClipLayout layout("/clips/a");
  const stdfs::path r = "/clips/a";
  struct Case {
    stdfs::path got;
    stdfs::path want;
  };
  const Case cases[] = {
      {layout.source_dir(), r / "source"},
      {layout.frames_dir(), r / "source/plate_1/frames"},
      {layout.proxy_dir(), r / "source/plate_1/proxy"},
      {layout.alpha_root(), r / "alpha"},
      {layout.alpha_dir("edge_light"), r / "alpha/Pre_Soft"},
      {layout.alpha_dir("unknown"), r / "alpha/unknown"},
      {layout.alpha_layer_dir("mematte", 2), r / "alpha/Soft/layer_2"},
      {layout.review_layer_dir(3), r / "review/layer_3"},
      {layout.sam_dir(), r / "alpha/Hard"},
      {layout.sam_layer_dir(1), r / "alpha/Hard/layer_1"},
      {layout.sam_preview_dir(), r / "alpha/Hard/.preview"},
      {layout.sam_preview_layer_dir(1), r / "alpha/Hard/.preview/layer_1"},
      {layout.sam_thumbnails_dir(), r / "alpha/Hard/.thumbnails"},
      {layout.sam_prompts_dir(), r / "alpha/Hard/prompts"},
      {layout.sam_raw_dir(), r / "alpha/Hard/_raw"},
      {layout.sam_raw_obj_dir(7), r / "alpha/Hard/_raw/obj_7"},
      {layout.mattes_dir(), r / "Mattes"},
      {layout.cleanup_dir("void"), r / "cleanup/Cleanup"},
      {layout.cleanup_dir("edge_extend"), r / "cleanup/edge_extend"},
      {layout.cleanup_dir("corridorkey"), r / "cleanup/K"},
      {layout.cleanup_dir("other"), r / "cleanup/other"},
      {layout.cleanup_layer_dir("void", 4), r / "cleanup/Cleanup/layer_4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Walks the registry itself, so a newly added engine is covered without editing the test.
// "unknown" adds the case of an id with no registry row.
TEST(ClipLayout, AgreesWithTheRelativeSpellers) {
  const ClipLayout layout("/clips/a");
  std::vector<std::string> engines = alpha_engine_ids();
  engines.push_back("unknown");
  for (const std::string& engine : engines) {
    for (long long layer : {0, 1, 10}) {
      EXPECT_EQ(layout.alpha_layer_dir(engine, layer),
                layout.root() / alpha_layer_subdir(engine, layer));
    }
  }
  EXPECT_EQ(layout.sam_layer_dir(5), layout.alpha_layer_dir("sam", 5));
  EXPECT_EQ(layout.sam_dir(), layout.root() / sam_subdir());
  // A preview must never land among a layer's tracked frames.
  const auto preview = layout.sam_preview_layer_dir(5).lexically_relative(layout.sam_layer_dir(5));
  // For layer 5 the relative path is "../.preview/layer_5". A first component of ".." proves that
  // the preview folder lies outside the track folder.
  EXPECT_TRUE(preview.begin()->string() == "..");
}

TEST(ClipLayout, RunIdRule) {
  const ClipLayout layout("/clips/a");
  const stdfs::path prompts = layout.sam_prompts_dir();
  struct Accepted {
    const char* run_id;
    const char* folder;
  };
  // Covers trimming with lowering, then the shortest and the longest accepted length, 8 and 32
  // digits.
  const Accepted accepted[] = {
      {"  ABCDEF01 ", "abcdef01"},
      {"0123abcd", "0123abcd"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
  };
  for (const Accepted& c : accepted) {
    EXPECT_EQ(layout.sam_prompts_run_dir(c.run_id), prompts / c.folder) << c.run_id;
  }
  // In order: empty, 7 digits, 33 digits, a letter past f, a dash, blanks that trim to nothing,
  // and a space inside the id.
  const char* refused[] = {"", "0123abc", "0123456789abcdef0123456789abcdef0", "0123abcg",
                           "0123-abc", "   ", "0123 abcd"};
  for (const char* run_id : refused) {
    try {
      layout.sam_prompts_run_dir(run_id);
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the remaining ids.
      ADD_FAILURE() << run_id;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid SAM prompt run id: '" + std::string(run_id) + "'");
    }
  }
}

TEST(ClipLayout, PromptMaskPath) {
  const ClipLayout layout("/clips/a");
  // An upper-case id must give the lower-case folder. The inequalities below then change frame,
  // object and layer one at a time, so dropping any of them from the file name fails a check.
  const stdfs::path mask = layout.sam_prompt_mask_path("DEADBEEF", 2, 3, 1001);
  EXPECT_EQ(mask.parent_path(), layout.sam_prompts_dir() / "deadbeef");
  EXPECT_EQ(mask.extension(), ".png");
  EXPECT_NE(mask, layout.sam_prompt_mask_path("deadbeef", 2, 3, 1002));
  EXPECT_NE(mask, layout.sam_prompt_mask_path("deadbeef", 2, 4, 1001));
  EXPECT_NE(mask, layout.sam_prompt_mask_path("deadbeef", 1, 3, 1001));
  EXPECT_THROW(layout.sam_prompt_mask_path("nothex!", 2, 3, 1001), ValueError);
}

TEST(ClipLayout, SupportFolderDependsOnlyOnSamFolderAndLayer) {
  const ClipLayout a("/clips/a");
  EXPECT_EQ(a.sam_support_dir(2), a.sam_support_dir(2));
  EXPECT_NE(a.sam_support_dir(2), a.sam_support_dir(3));
  // It goes with its layer, so it must sit inside that layer's track folder.
  const auto inside = a.sam_support_dir(2).lexically_relative(a.sam_layer_dir(2));
  EXPECT_NE(inside.begin()->string(), "..");
}

TEST(ClipLayout, RelativeRootStaysRelativeAndNothingIsMade) {
  fs::TempDir dir;
  const ClipLayout layout(dir.path());
  // The returned paths are dropped: these calls matter only for the side effects they must not
  // have on the empty folder.
  layout.sam_prompt_mask_path("deadbeef", 1, 1, 1001);
  layout.cleanup_layer_dir("void", 1);
  layout.sam_support_dir(1);
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  // A relative root is joined as given and not made absolute against the working directory.
  EXPECT_EQ(ClipLayout("clip").sam_layer_dir(1), stdfs::path("clip/alpha/Hard/layer_1"));
}

}  // namespace
}  // namespace twk::clip_layout
