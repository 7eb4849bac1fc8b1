/*
 * Checks both modes of a location, using temporary folders as the clip and as the local root. The
 * working-copy tests compare the clip before and after a sync, a cancel, another failure or a
 * superseded lease. The local root is process-wide, so each of those tests sets it through a guard
 * that clears it again.
 */
#include "app/net_localize.hpp"

#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::net_localize {
namespace {

// Clears the root when the test ends. Declared after the scratch folder, it is destroyed first, so
// the setting does not outlast the folder it names.
struct LocalRoot {
  explicit LocalRoot(std::optional<stdfs::path> root) { set_local_root(std::move(root)); }
  ~LocalRoot() { set_local_root(std::nullopt); }
};

// Creates the parent folders first, so tests can name deep paths directly.
void put(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  fs::write_atomic(path, text);
}

TEST(LocalizedClipIo, ByDefaultTheLocationIsTheClipItself) {
  fs::TempDir clip;
  localized_clip_io(clip.path(), {}, [&](Location& loc) {
    EXPECT_TRUE(loc.is_identity());
    EXPECT_EQ(loc.input_dir("alpha/sam"), clip.path() / "alpha/sam");
    EXPECT_EQ(loc.output_dir("alpha/mematte", true), clip.path() / "alpha/mematte");
    EXPECT_TRUE(fs::is_dir(clip.path() / "alpha/mematte"));
    // No such file exists: without a working copy, input returns the path without looking at the
    // disk.
    EXPECT_EQ(loc.input(clip.path() / "plate/f_001001.png"), clip.path() / "plate/f_001001.png");
    // The folder check applies in this mode too, though nothing is copied.
    EXPECT_THROW(loc.input_dir("../elsewhere"), ValueError);
    EXPECT_THROW(loc.output_dir("/abs"), ValueError);
  });
}

TEST(LocalizedClipIo, AWorkingCopyCarriesBackOnlyWhatIsSynced) {
  fs::TempDir clip;
  fs::TempDir scratch;
  const LocalRoot setting(scratch.path());
  put(clip.path() / "alpha/sam/layer_1/layer_1_001001.png", "mask");
  put(clip.path() / "alpha/mematte/layer_1/layer_1_001001.png", "old");
  localized_clip_io(clip.path(), {}, [&](Location& loc) {
    const stdfs::path masks = loc.input_dir("alpha/sam");
    // Differing paths show that this is a copy; the next check shows that it was filled.
    EXPECT_NE(masks, clip.path() / "alpha/sam");
    EXPECT_EQ(fs::read_file(masks / "layer_1/layer_1_001001.png"), "mask");
    const stdfs::path out = loc.output_dir("alpha/mematte", true);
    EXPECT_EQ(fs::read_file(out / "layer_1/layer_1_001001.png"), "old");  // seeded
    put(out / "layer_1/layer_1_001002.png", "new");
    EXPECT_FALSE(fs::is_file(clip.path() / "alpha/mematte/layer_1/layer_1_001002.png"));
    loc.sync("alpha/mematte");
    EXPECT_EQ(fs::read_file(clip.path() / "alpha/mematte/layer_1/layer_1_001002.png"), "new");
    // Written after the last sync, and a normal end does not carry it back.
    put(out / "layer_1/layer_1_001003.png", "unsynced");
  });
  EXPECT_FALSE(fs::is_file(clip.path() / "alpha/mematte/layer_1/layer_1_001003.png"));
  EXPECT_TRUE(stdfs::is_empty(scratch.path()));  // the working copy is gone
}

// A stopped run keeps its frames so a continued run need not make them again;
// a run that failed otherwise publishes nothing it did not sync.
TEST(LocalizedClipIo, AStopKeepsTheFramesMadeAndOtherFailuresDropThem) {
  fs::TempDir clip;
  fs::TempDir scratch;
  const LocalRoot setting(scratch.path());
  // The failure is taken by auto because throw uses the static type; a base-class parameter would
  // slice JobCancelledError and the run would not count as cancelled.
  const auto run = [&](const std::string& frame, auto failure) {
    localized_clip_io(clip.path(), {}, [&](Location& loc) {
      put(loc.output_dir("alpha/mematte") / frame, "made");
      throw failure;
    });
  };
  // The body never syncs, so the frame can reach the clip only through close, which knows the
  // folder from output_dir.
  EXPECT_THROW(run("f_001001.png", JobCancelledError("Shot", 1)), JobCancelledError);
  EXPECT_TRUE(fs::is_file(clip.path() / "alpha/mematte/f_001001.png"));
  // Uses another frame name, since the first run's file is still in the clip.
  EXPECT_THROW(run("f_001002.png", RuntimeError("host died")), RuntimeError);
  EXPECT_FALSE(fs::is_file(clip.path() / "alpha/mematte/f_001002.png"));
}

TEST(LocalizedClipIo, SeedsChosenFramesAndSyncsOnlyUnderACurrentLease) {
  fs::TempDir clip;
  fs::TempDir scratch;
  const LocalRoot setting(scratch.path());
  for (const char* name : {"f_001001.png", "f_001002.png", "f_001003.png"}) {
    put(clip.path() / "alpha/mematte/layer_1" / name, "old");
  }
  edit_history::EditHistory history;
  const auto lease = history.begin("clip/layer_1");
  // Only frame 1002 of three is chosen, so the copy should hold one file.
  const LocalizeOptions options{.publication_lease = lease,
                                .seed_frames = std::vector<long long>{1002},
                                .seed_folders = {"alpha/mematte/layer_1"}};
  localized_clip_io(clip.path(), options, [&](Location& loc) {
    // Opened without seeding, so whatever is found here was put there when the location was built.
    const stdfs::path out = loc.output_dir("alpha/mematte/layer_1");
    EXPECT_FALSE(fs::is_file(out / "f_001001.png"));
    EXPECT_TRUE(fs::is_file(out / "f_001002.png"));
    put(out / "f_001002.png", "brushed");
    history.begin("clip/layer_1");  // a newer stroke overtakes this one
    // The exception is caught inside the body, which then ends normally; close carries nothing
    // back and the clip keeps "old".
    EXPECT_THROW(loc.sync("alpha/mematte/layer_1"), SupersededEdit);
  });
  EXPECT_EQ(fs::read_file(clip.path() / "alpha/mematte/layer_1/f_001002.png"), "old");
}

}  // namespace
}  // namespace twk::app::net_localize
