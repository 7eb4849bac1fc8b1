/*
 * Checks the folder names as literal text, so a change to a name that existing clips rely on shows
 * up here. Relative names are compared as strings, while full paths are tried against temporary
 * folders to show which calls touch the disk. Failing lookups are checked for their exception type
 * and, in several cases, the exact message.
 */
#include <gtest/gtest.h>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::clip_layout {
namespace {

TEST(Spellers, RelativeNames) {
  struct Case {
    // Owns its text, because the calls in the table return temporary strings.
    std::string got;
    const char* want;
  };
  // Groups the three kinds of input: known ids, names that pass through unchanged, and optional
  // arguments left out. Layer 0 appears beside the call without a layer to show that they differ,
  // and versions 1, 12 and 1000 show the padding to three digits.
  const Case cases[] = {
      {alpha_subdir("ma2"), "alpha/ma2"},
      {alpha_subdir("sam"), "alpha/Hard"},
      {alpha_subdir("edge_light"), "alpha/Pre_Soft"},
      {alpha_subdir("mematte"), "alpha/Soft"},
      {alpha_subdir("Soft"), "alpha/Soft"},  // a folder given for an id passes through
      {alpha_subdir("SAM"), "alpha/SAM"},
      {alpha_subdir("foo"), "alpha/foo"},
      {alpha_layer_subdir("sam", 4), "alpha/Hard/layer_4"},
      {alpha_layer_subdir("sam", "4"), "alpha/Hard/layer_4"},
      {alpha_layer_subdir("edge_light", 10), "alpha/Pre_Soft/layer_10"},
      {merge_staging_subdir(), "alpha/.merge_staging"},
      {merge_staging_subdir(""), "alpha/.merge_staging"},
      {merge_staging_subdir("a1b2"), "alpha/.merge_staging/a1b2"},
      {sam3_subsets_subdir(), "alpha/.sam3_subsets"},
      {sam_subdir(), "alpha/Hard"},
      {sam_raw_subdir(), "alpha/Hard/_raw"},
      {sam_preview_subdir(), "alpha/Hard/.preview"},
      {sam_thumbnails_subdir(), "alpha/Hard/.thumbnails"},
      {hard_mask_cache_subdir(), "alpha/cache/hard"},
      {review_subdir(), "review"},
      {review_subdir(0), "review/layer_0"},
      {review_subdir(12), "review/layer_12"},
      {edge_extend_subdir(), "edge_extend"},
      {edge_extend_subdir(3), "edge_extend/layer_3"},
      {cleanup_subdir("void"), "cleanup/Cleanup"},
      {cleanup_subdir("edge_extend"), "cleanup/edge_extend"},
      {cleanup_subdir("corridorkey"), "cleanup/K"},
      {cleanup_subdir("K"), "cleanup/K"},
      {cleanup_subdir("Cleanup"), "cleanup/Cleanup"},
      {cleanup_run_subdir("void", 1, 1), "cleanup/Cleanup/layer_1/v001"},
      {cleanup_run_subdir("corridorkey", 2, "12"), "cleanup/K/layer_2/v012"},
      {cleanup_run_subdir("void", 1, 1000), "cleanup/Cleanup/layer_1/v1000"},
      {inputs_subdir(), "source"},
      {input_subdir("plate_2"), "source/plate_2"},
      {input_frames_subdir("plate_2"), "source/plate_2/frames"},
      {input_proxy_subdir("plate_2"), "source/plate_2/proxy"},
      {frames_subdir(), "source/plate_1/frames"},
      {proxy_subdir(), "source/plate_1/proxy"},
      {original_subdir(), "source/original"},
      {detail::rel({"a", "", "b"}), "a//b"},  // joins only, never trims
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The text overloads convert before they build a name, so neither a word nor a fraction can end up
// in a folder name.
TEST(Spellers, NumericTextMustBeAWholeNumber) {
  EXPECT_THROW(alpha_layer_subdir("sam", "four"), ValueError);
  EXPECT_THROW(cleanup_run_subdir("void", 1, "1.5"), ValueError);
}

TEST(Spellers, CleanupKindLookups) {
  struct Case {
    const char* folder;
    const char* kind;
  };
  // The first three are real folders. The rest miss, by case or because "void" is a kind and not a
  // folder, and come back as they went in.
  const Case cases[] = {{"Cleanup", "void"},   {"K", "corridorkey"}, {"edge_extend", "edge_extend"},
                        {"cleanup", "cleanup"}, {"k", "k"},           {"void", "void"}};
  for (const Case& c : cases) EXPECT_EQ(cleanup_kind_of_folder(c.folder), c.kind) << c.folder;

  EXPECT_EQ(cleanup_delivery_kind("void"), "patch");
  EXPECT_EQ(cleanup_delivery_kind("edge_extend"), "foreground");
  EXPECT_EQ(cleanup_delivery_kind("corridorkey"), "foreground");
  // A folder name, a kind in the wrong case and an empty text are all refused; there is no
  // pass-through as in cleanup_kind_of_folder.
  for (const char* kind : {"Cleanup", "VOID", ""}) {
    try {
      cleanup_delivery_kind(kind);
      // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << kind;
    } catch (const ValueError& e) {
      // The full message is compared, which also fixes the order of the known kinds and their
      // quotes.
      EXPECT_EQ(std::string(e.what()), "unknown cleanup kind '" + std::string(kind) +
                                           "' (known: ('void', 'edge_extend', 'corridorkey'))");
    }
  }
}

TEST(Spellers, MemattePictureFolders) {
  const stdfs::path layer = "/clips/a/alpha/Soft/layer_1";
  // Loops over the constant itself, so a kind added to it is covered without touching the test.
  for (std::string_view kind : MEMATTE_KEPT_PICTURES) {
    EXPECT_EQ(mematte_view_dir(layer, kind), layer / kind);
  }
  // A run writes "smoothed", but it is not a kept picture.
  try {
    mematte_view_dir(layer, "smoothed");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown MEMatte picture 'smoothed'");
  }
  // The comparison is exact, so a capital letter is enough to be refused.
  EXPECT_THROW(mematte_view_dir(layer, "Trimap"), ValueError);
}

TEST(Spellers, ClipRootOfSamDir) {
  struct Case {
    const char* sam_dir;
    const char* root;
  };
  // The first three spell the same folder with a trailing slash, a doubled slash and a "." part,
  // and must agree. The last two have nothing above "alpha": a relative path answers ".", an
  // absolute one keeps its "/".
  const Case cases[] = {{"/clips/a/alpha/Hard", "/clips/a"},
                        {"/clips/a/alpha/Hard/", "/clips/a"},
                        {"/clips//a/./alpha/Hard", "/clips/a"},
                        {"a/alpha/Hard", "a"},
                        {"alpha/Hard", "."},
                        {"/alpha/Hard", "/"}};
  for (const Case& c : cases) EXPECT_EQ(clip_root_of_sam_dir(c.sam_dir), c.root) << c.sam_dir;
  // The leading "/" is not counted as a part, so this path has one where two are needed.
  EXPECT_THROW(clip_root_of_sam_dir("/Hard"), IndexError);
  try {
    clip_root_of_sam_dir("a");
    ADD_FAILURE() << "a path of one part has no clip root";
  } catch (const IndexError& e) {
    // The folder name is taken from sam_subdir(), but the counts are literal and hold while that
    // name has two parts.
    EXPECT_STREQ(e.what(), ("sam_dir 'a' is no clip's " + sam_subdir() + " folder: it has 1 part(s), not 2 or more").c_str());
  }
}

TEST(Spellers, FullPathsCreateNothing) {
  fs::TempDir dir;
  const stdfs::path root = dir.path();
  EXPECT_EQ(cache_dir(root), root / ".tarnwick" / "cache");
  EXPECT_EQ(trimap_flow_dir(root), root / ".tarnwick" / "cache" / "trimap_dis");
  EXPECT_EQ(smooth_flow_dir(root), root / ".tarnwick" / "cache" / "smooth_dis");
  EXPECT_EQ(in_service(root, MASK_MANIFEST_FILE), root / ".tarnwick" / "mask_manifest.json");
  // Checked last, after all the calls above, so any one of them creating a folder would fail here.
  EXPECT_TRUE(stdfs::is_empty(root));
}

TEST(Spellers, InServiceMakesOnlyTheServiceFolderForWriters) {
  fs::TempDir dir;
  const stdfs::path root = dir.path();
  // The path returned is the same as without the flag; the difference is on the disk, where the
  // folder now exists and the manifest still does not.
  EXPECT_EQ(in_service(root, MASK_MANIFEST_FILE, true), root / ".tarnwick" / "mask_manifest.json");
  EXPECT_TRUE(stdfs::is_directory(root / ".tarnwick"));
  EXPECT_FALSE(stdfs::exists(root / ".tarnwick" / "mask_manifest.json"));
  // A deleted project stays deleted: its root is never remade.
  EXPECT_THROW(in_service(root / "gone", NUKE_EXPORTS_FILE, true), FileNotFoundError);
  // The refused call must leave no half-made root behind.
  EXPECT_FALSE(stdfs::exists(root / "gone"));
}

}  // namespace
}  // namespace twk::clip_layout
