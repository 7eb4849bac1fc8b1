/*
 * Exercises wipe_sam_working_area on real files in a temporary folder, checking its count, its
 * warnings and what remains on disk. Each test lays out a clip through the fixture's paths, runs
 * the wipe and compares the result. The cases cover a full working area, the manifest's source
 * rule, a SAM folder reached through a link, and links inside that folder. Where links are
 * involved, a snapshot of the tree or of the link's target shows that nothing behind them changed.
 */
#include <gtest/gtest.h>

#include "backend/clip_status/clip_status.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "backend/layer_results/test_tree.hpp"
#include "core/log.hpp"

namespace twk::layer_results {
namespace {

using testing::frames;
using testing::snapshot;
using testing::touch;

// The clip folder does not exist at first; touch and frames create the parents they need. That
// lets a test write a manifest without ever having a SAM folder.
class Wipe : public ::testing::Test {
 protected:
  stdfs::path clip() const { return dir_.path() / "clip"; }
  stdfs::path sam() const { return clip() / clip_layout::sam_subdir(); }
  stdfs::path manifest() const { return clip() / clip_status::MASK_TRACK_MANIFEST; }
  void manifest_source(std::string_view json) const { touch(manifest(), json); }

  fs::TempDir dir_;
};

TEST_F(Wipe, RemovesTransientAndLayerArtefactsOnceEach) {
  frames(sam() / "_raw/obj_1", 3);
  frames(sam() / "prompts/0a1b2c3d", 2);
  frames(sam() / ".thumbnails", 2);
  frames(sam() / "layer_3", 50);  // one tree, counted once
  frames(sam() / "layer_10", 1);
  touch(sam() / "obj_3_001001.png");      // a loose mask frame
  touch(sam() / "obj_3_001002.png.tmp");  // and a temporary one
  // Kept: not canonical, not masks, no layer number.
  touch(sam() / "obj_3_1001.png");
  // The extension is part of the canonical spelling, so a .jpg with the right numbers stays.
  touch(sam() / "obj_3_001001.jpg");
  touch(sam() / "obj_3_001001.png.tmp.tmp");
  touch(sam() / "notes.txt");
  frames(sam() / "reference", 1);
  manifest_source(R"({"source": "Imported", "mask_policy": "dense"})");

  log::Capture capture;
  // Three container trees (_raw, prompts, .thumbnails), two layer trees, two loose masks and the
  // manifest make 8. The 50 frames of layer_3 add only 1.
  EXPECT_EQ(wipe_sam_working_area(clip()), 3 + 2 + 2 + 1);
  EXPECT_TRUE(capture.messages("WARNING").empty());
  std::set<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(sam())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"obj_3_1001.png", "obj_3_001001.jpg",
                                         "obj_3_001001.png.tmp.tmp", "notes.txt", "reference"}));
  EXPECT_FALSE(stdfs::exists(manifest()));
  // Nothing was written in between: nothing more to remove.
  EXPECT_EQ(wipe_sam_working_area(clip()), 0);
}

TEST_F(Wipe, ManifestGoesOnlyForATrackedSource) {
  // The source is matched without regard to case. A missing, empty or untracked source keeps the
  // manifest, and so does text that is not JSON, which must not make the wipe throw.
  const std::pair<std::string_view, bool> cases[] = {{R"({"source": "IMPORTED"})", true},
                                                     {R"({"source": "sam3_interactive"})", true},
                                                     {R"({"source": "hand_painted"})", false},
                                                     {R"({"mask_policy": "dense"})", false},
                                                     {R"({"source": ""})", false},
                                                     {"not json", false}};
  for (const auto& [text, removed] : cases) {
    SCOPED_TRACE(text);
    // Overwrites whatever the previous case left, so a manifest that was rightly kept does not
    // affect the next case.
    manifest_source(text);
    // No SAM folder at all: the manifest step still runs.
    EXPECT_EQ(wipe_sam_working_area(clip()), removed ? 1 : 0);
    EXPECT_EQ(stdfs::exists(manifest()), !removed);
  }
}

TEST_F(Wipe, LinkedSamFolderIsLeftWhole) {
  const stdfs::path real = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    stdfs::path link;   // made a link to `real`
    stdfs::path masks;  // where the SAM masks then are
  };
  const Case cases[] = {
      {"SAM folder is a link", sam(), real / "layer_1"},
      {"SAM folder behind a link", clip() / "alpha", real / "Hard/layer_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's link as well; remove_all deletes a link without entering its
    // target. The lines below rebuild the whole tree.
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(c.link.parent_path());
    frames(c.masks, 4);
    // The parent of the layer folder is what sam() resolves to, so this is a loose mask that a
    // wipe following the link would remove.
    touch(c.masks.parent_path() / "obj_1_001001.png");
    stdfs::create_directory_symlink(real, c.link);
    manifest_source(R"({"source": "imported"})");
    const auto before = snapshot(dir_.path());
    log::Capture capture;
    EXPECT_EQ(wipe_sam_working_area(clip()), 0);
    // The snapshot includes the manifest, whose source is tracked: it survives because the link
    // check returns before the manifest step.
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(capture.messages("WARNING"),
              std::vector<std::string>{"SAM working-area cleanup skipped: " + sam().string() +
                                       " is a link or sits behind one"});
  }
}

TEST_F(Wipe, LinksInsideTheSamFolderAreNeverFollowed) {
  const stdfs::path real = dir_.path() / "elsewhere";
  frames(real, 2);
  stdfs::create_directories(sam());
  stdfs::create_directory_symlink(real, sam() / "_raw");
  stdfs::create_directory_symlink(real, sam() / "layer_2");
  // The link has a canonical mask name, so only its kind keeps it from being deleted.
  stdfs::create_symlink(real / "f_000001.png", sam() / "obj_1_001001.png");
  log::Capture capture;
  EXPECT_EQ(wipe_sam_working_area(clip()), 0);
  EXPECT_EQ(snapshot(real).size(), 2u);
  // Only _raw warns, because containers go to the tree removal whatever their kind and it refuses
  // the link. The layer and mask links are filtered out by kind beforehand and stay silently.
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"SAM working-area cleanup failed for " +
                                     (sam() / "_raw").string() + ": link"});
  EXPECT_TRUE(stdfs::is_symlink(sam() / "layer_2"));
}

}  // namespace
}  // namespace twk::layer_results
