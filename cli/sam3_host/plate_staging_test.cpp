// The plate store, cropped-frame staging and the sweep of stale staging
// folders, in this process, in a temporary folder of the test's own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/sam3_host/plate_staging.hpp"
#include "cli/sam3_host/staging_owner_test.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using staging_owner::end;
using staging_owner::owner_of;
using app::crop_window::CropWindow;

// Sorted because a directory iterator gives its entries in no fixed order.
std::vector<std::string> listing(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a plate on disk, an empty store and a temporary folder of its own. Both TempDir
// members are made before the constructor's body points TMPDIR at tmp_, and the store is released
// on both sides because it outlives a single test.
class Staging : public ::testing::Test {
 protected:
  Staging() {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    _release_plate_store();
    // A plate of 4 x 3 tiles of 40 x 40, each its own colour.
    cv::Mat plate(120, 160, CV_8UC3);
    for (int y = 0; y < plate.rows; ++y) {
      for (int x = 0; x < plate.cols; ++x) {
        // The third channel wraps at 256 (x = 159, y = 119 gives 278, stored as 22) and changes
        // with every step in x or y, so a cut that is off by one pixel does not match.
        plate.at<cv::Vec3b>(y, x) = {uchar(40 * (x / 40)), uchar(60 * (y / 40)), uchar(x + y)};
      }
    }
    plate_bgr_ = plate;
    frame_ = (frames_.path() / "plate.png").string();
    // PNG is lossless, so the decoded plate can be compared with plate_bgr_ exactly.
    cv::imwrite(frame_, plate);
  }
  ~Staging() override {
    _release_plate_store();
    ::unsetenv("TMPDIR");
  }
  fs::TempDir frames_{"twk-sam3-frames-"};
  fs::TempDir tmp_{"twk-sam3-tmp-"};
  cv::Mat plate_bgr_;
  std::string frame_;
};

TEST_F(Staging, CutsPadsAndScalesEachFrameIntoNumberedBmps) {
  std::vector<std::string> frames(8, frame_);
  // Window ends are inclusive: frame 0 gets 100 x 200, frame 1 gets 50 x 40 and runs over the
  // right and bottom edges, frame 7 gets the 40 x 40 top left tile. The other frames have no
  // window.
  const std::map<int, CropWindow> windows = {{0, {10, 20, 109, 219}}, {1, {120, 90, 169, 129}}, {7, {0, 0, 39, 39}}};
  // Frame 7's cut grows from 40 to 80 columns. Frame 2's margin must have no effect, as it has no
  // window.
  const std::map<int, app::frame_margin::Margin> margins = {{7, {.left = 40}}, {2, {.top = 9}}};
  auto [folder, lock] = _stage_cropped_frames(frames, windows, {100, 200}, margins);
  EXPECT_TRUE(lock.is_open());
  EXPECT_EQ(folder.parent_path(), tmp_.path());
  EXPECT_TRUE(folder.filename().string().starts_with("tarnwick_sam3crop_"));
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"000000.bmp", "000001.bmp", "000002.bmp", "000003.bmp",
                                                       "000004.bmp", "000005.bmp", "000006.bmp", "000007.bmp",
                                                       "owner.lock"}));
  EXPECT_EQ(fs::read_file(folder / "owner.lock"), std::to_string(::getpid()));
  for (const std::string& name : listing(folder)) {
    if (name == "owner.lock") continue;
    const cv::Mat staged = cv::imread((folder / name).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(staged.size(), cv::Size(100, 200)) << name;
    EXPECT_EQ(staged.type(), CV_8UC3) << name;
  }
  // Window 0 is 100 x 200, the model's size: its pixels are the plate's, and
  // below the plate's bottom edge it is black.
  const cv::Mat first = cv::imread((folder / "000000.bmp").string());
  // An exact match is possible because scaling to the size the piece already has changes no pixel.
  EXPECT_EQ(cv::norm(first(cv::Rect(0, 0, 100, 100)), plate_bgr_(cv::Rect(10, 20, 100, 100)), cv::NORM_INF), 0);
  // The window starts at plate row 20, so plate row 120, the first one outside, is staged row 100.
  // reshape(1) lays the three channels side by side, since countNonZero accepts a single channel
  // only.
  EXPECT_EQ(cv::countNonZero(first(cv::Rect(0, 101, 100, 99)).reshape(1)), 0);
  // Frame 7: the left half of its padded cut repeats the window's left column.
  const cv::Mat seventh = cv::imread((folder / "000007.bmp").string());
  // The 80 x 40 padded cut is scaled to 100 x 200, so staged column 10 falls near padded column 8,
  // inside the 40 added ones, and staged row 100 falls near row 20. The tolerance allows for the
  // interpolation between rows.
  EXPECT_LT(cv::norm(seventh.at<cv::Vec3b>(100, 10), plate_bgr_.at<cv::Vec3b>(20, 0)), 4.0);
  // Frame 2 has a margin but no window: the whole plate, scaled.
  cv::Mat whole;
  cv::resize(plate_bgr_, whole, cv::Size(100, 200), 0, 0, cv::INTER_CUBIC);
  EXPECT_LE(cv::norm(cv::imread((folder / "000002.bmp").string()), whole, cv::NORM_INF), 1);
  // A second staging reads the plates from the store.
  const Json decoded = _plate_store()->stats()["misses"];
  auto again = _stage_cropped_frames(frames, windows, {50, 50});
  // No new miss, although this run has another size and no margins: the store keeps whole plates
  // by path, not the cut or scaled pictures.
  EXPECT_EQ(_plate_store()->stats()["misses"], decoded);
  EXPECT_NE(again.first, folder);
}

TEST_F(Staging, NoFramesGiveAFolderWithOnlyTheLock) {
  auto [folder, lock] = _stage_cropped_frames({}, {}, {8, 8});
  // The lock file is written before the frames are looked at, so it is there even when there are
  // none.
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"owner.lock"}));
}

TEST_F(Staging, AFrameThatCannotBeDecodedLeavesNoFolder) {
  std::ofstream(frames_.path() / "broken.png") << "not a picture";
  const std::string broken = (frames_.path() / "broken.png").string();
  std::vector<std::string> frames(12, frame_);
  // Two frames fail, at positions 5 and 9, and the error must name the one at 5 even though the
  // threads may reach them in another order.
  frames[5] = broken;
  frames[9] = (frames_.path() / "missing.png").string();
  try {
    _stage_cropped_frames(frames, {}, {16, 16});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read or decode the plate frame '" + broken + "'");
  }
  // Empty means the lock file went too, together with any frames already written.
  EXPECT_TRUE(listing(tmp_.path()).empty());
}

TEST_F(Staging, ReleasingTwiceGivesTheStatisticsThenNull) {
  _decoded_plate(frame_);
  _decoded_plate(frame_);
  const Json stats = _release_plate_store();
  EXPECT_EQ(stats["frames"], 1);
  // The first call decodes the plate and the second finds it in the store: one miss, one hit, one
  // frame held.
  EXPECT_EQ(stats["hits"], 1);
  EXPECT_EQ(stats["misses"], 1);
  EXPECT_TRUE(_release_plate_store().is_null());
  EXPECT_EQ(_decoded_plate(frame_).size(), cv::Size(160, 120));
  EXPECT_EQ(_plate_store()->stats()["misses"], 1);  // decoded again, into a new store
  EXPECT_THROW(_decoded_plate((frames_.path() / "none.png").string()), ValueError);
}


TEST_F(Staging, TheSweepRemovesOnlyFoldersNoLiveProcessHolds) {
  EXPECT_EQ(_sweep_stale_crop_staging(), 0);
  const stdfs::path live = tmp_.path() / "tarnwick_sam3crop_live";
  const stdfs::path killed = tmp_.path() / "tarnwick_sam3crop_killed";
  const stdfs::path unlocked = tmp_.path() / "tarnwick_sam3crop_nolock";
  const pid_t holder = owner_of(live);
  // Its owner is ended at once, which leaves a folder whose lock file nobody holds, while `holder`
  // keeps running.
  end(owner_of(killed));
  stdfs::create_directories(unlocked / "inner");
  // This plain file and the link below carry the staging prefix but are not folders, so the sweep
  // must pass them by.
  std::ofstream(tmp_.path() / "tarnwick_sam3crop_file") << "x";
  stdfs::create_directory(tmp_.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp_.path() / "elsewhere", tmp_.path() / "tarnwick_sam3crop_link");
  // This process's own staging is live too: its lock is held by its open file.
  auto [own, lock] = _stage_cropped_frames({}, {}, {8, 8});

  // The two are `killed` and `unlocked`; the live owner's folder and this process's own are still
  // held.
  EXPECT_EQ(_sweep_stale_crop_staging(), 2);
  EXPECT_TRUE(stdfs::exists(live / "owner.lock"));
  EXPECT_TRUE(stdfs::exists(own / "owner.lock"));
  EXPECT_FALSE(stdfs::exists(killed));
  EXPECT_FALSE(stdfs::exists(unlocked));
  EXPECT_TRUE(stdfs::exists(tmp_.path() / "tarnwick_sam3crop_file"));
  EXPECT_TRUE(stdfs::exists(tmp_.path() / "tarnwick_sam3crop_link"));
  // The link's target is still there, so the sweep did not follow the link.
  EXPECT_TRUE(stdfs::exists(tmp_.path() / "elsewhere"));
  end(holder);
  lock.close();
  // Ending the holder frees `live` and closing the lock frees `own`; neither removes its folder,
  // so the sweep finds exactly these two.
  EXPECT_EQ(_sweep_stale_crop_staging(), 2);
  EXPECT_FALSE(stdfs::exists(live));
  EXPECT_FALSE(stdfs::exists(own));
}

}  // namespace
}  // namespace twk::sam3_host
