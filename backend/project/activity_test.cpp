/*
 * Tests the three project measures on real folders in a temporary directory. The time test depends
 * on a fixed order: make_project builds the tree and sets its times back an hour, a baseline is
 * read, then touch writes a file whose fresh time must either raise the result or leave it alone.
 * The frame range and asset count tests add files step by step and compare exact numbers along the
 * way.
 */
#include <gtest/gtest.h>

#include "app/win_safe_files.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace twk::project {
namespace {

using Clock = stdfs::file_time_type::clock;

void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  fs::write_atomic(path, "x");
}

// Sets every time under `root` (and its own) to an hour ago.
void age(const stdfs::path& root) {
  // An hour is far beyond the resolution of file times, so a later write shows as newer without
  // the test having to sleep.
  const auto then = Clock::now() - std::chrono::hours(1);
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    stdfs::last_write_time(entry.path(), then);
  }
  // The recursive iterator does not yield root itself, so its time is set apart.
  stdfs::last_write_time(root, then);
}

class ActivityTest : public ::testing::Test {
 protected:
  void make_project(bool with_clip) {
    stdfs::create_directories(project / "ltx_runs/run_1/sub");
    stdfs::create_directories(project / "alpha/old");
    Json doc = {{"version", 2}};
    if (with_clip) doc["clip"] = {{"name", "plate"}};
    write_project_json(project, doc);
    age(project);
  }
  double activity() const { return project_activity_time(project); }

  // dir comes before project because members are initialised in declaration order and project is
  // built from dir's path.
  fs::TempDir dir{"twk-activity-"};
  stdfs::path project = dir.path() / "p";
};

TEST_F(ActivityTest, AMissingProjectMeasuresNothing) {
  EXPECT_EQ(project_activity_time(dir.path() / "gone"), 0.0);
  EXPECT_EQ(project_activity_time(""), 0.0);
  EXPECT_EQ(project_frame_range(dir.path() / "gone"), std::nullopt);
  EXPECT_EQ(project_asset_count(dir.path() / "gone"), 0);
}

TEST_F(ActivityTest, WorkCountsOneLevelBelowWhereItLands) {
  make_project(false);
  const double start = activity();
  EXPECT_GT(start, 0.0);
  touch(project / "ltx_runs/run_1/sub/deep.png");  // changes only "sub"'s own time
  EXPECT_EQ(activity(), start);
  touch(project / "alpha/matte.png");  // no clip: the project's entries are not scanned
  EXPECT_EQ(activity(), start);
  touch(project / "ltx_runs/run_1/frame.png");
  const double generated = activity();
  EXPECT_GT(generated, start);

  // Building again sets all the times back, including those of the files just written, so the new
  // baseline is old once more.
  make_project(true);
  const double with_clip = activity();
  touch(project / "alpha/matte2.png");  // "alpha" is a direct entry of the project folder
  EXPECT_GT(activity(), with_clip);
}

TEST_F(ActivityTest, FrameRangeComesFromTheCountOfFramesOnDisk) {
  make_project(true);
  const stdfs::path frames = project / "source/plate_1/frames";
  const stdfs::path proxy = project / "source/plate_1/proxy";
  EXPECT_EQ(project_frame_range(project), std::nullopt);
  for (int i = 0; i < 10; ++i) touch(proxy / ("frame_" + std::to_string(i) + ".jpg"));
  // A folder named like an image and a text file must not count as frames; otherwise the range
  // would come from here and not from the ten proxy images.
  stdfs::create_directories(frames / "sub.png");
  touch(frames / "notes.txt");
  EXPECT_EQ(project_frame_range(project), std::make_pair(1001LL, 1010LL));  // master empty
  // The numbers in the names run 0, 7, 14 and so on with gaps, which shows that the count of files
  // sets the range, not their numbering.
  for (int i = 0; i < 183; ++i) touch(frames / ("x" + std::to_string(7 * i) + ".png"));
  save_in_out_range(project, InOutRange{5, 9});
  save_last_frame(project, 3);
  EXPECT_EQ(project_frame_range(project), std::make_pair(1001LL, 1183LL));
  save_start_frame(project, 0);
  EXPECT_EQ(project_frame_range(project), std::make_pair(0LL, 182LL));

  write_project_json(project, {{"version", 2}});  // no clip: frames on disk do not count
  EXPECT_EQ(project_frame_range(project), std::nullopt);
}

TEST_F(ActivityTest, AssetCountWalksTheRunsFolders) {
  const std::string trash = std::string(app::win_safe_files::TRASH_PREFIX);
  struct Case {
    std::string file;
    int counts;
  };
  const std::vector<Case> cases = {
      {"zimage_runs/r1/a.png", 1},
      {"zimage_runs/r1/_a.png", 0},
      {"zimage_runs/r1/a.thumb.jpg", 0},
      {"flux2_runs/r1/clip.THUMB.mp4", 0},
      {"zimage_runs/r1/shot_exr/f.0001.exr", 1},  // one sequence however many frames
      {"zimage_runs/r1/shot_exr/f.0002.exr", 0},
      {"zimage_runs/r1/shot_EXR/f.0001.exr", 0},  // entered: ".exr" is no asset
      {"krea2_runs/r1/a/b/c.webp", 1},
      {"krea2_runs/_hidden/c.jpeg", 1},
      {"krea2_runs/r1/" + trash + "old/c.png", 0},
      {"krea2_runs/r1/" + trash + "c.png", 0},
      {"krea2_runs/r1/notes.txt", 0},
      {"other_runs/r1/a.png", 0},
      {"ltx_runs/r1/take.mov", 1},
      {"flux2_runs/r2/take.mp4", 1},
  };
  int expected = 0;
  for (const Case& c : cases) {
    touch(project / c.file);
    expected += c.counts;
    EXPECT_EQ(project_asset_count(project), expected) << c.file;
  }
  // r1 holds a/b/c.webp, which was counted above, so entering the link would count it a second
  // time and raise the total.
  stdfs::create_directory_symlink(project / "krea2_runs/r1", project / "zimage_runs/link");
  EXPECT_EQ(project_asset_count(project), expected);  // links to folders are not entered
}

}  // namespace
}  // namespace twk::project
