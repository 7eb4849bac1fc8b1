// Trimap marks of a run, the positions the marks leave, and mark windows.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/image/trimap_mark_maps.hpp"
#include "app/names.hpp"
#include "app/trimap.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::matte_jobs {
namespace {

using namespace detail;
namespace marks_module = app::trimap_marks;
using app::trimap_marks::TrimapMark;

// Checks how the operator's marks enter a run, using real PNG files under a temporary folder made
// for each test. The fixture names ten frames 1001 to 1010. Marks are set by array position and
// kept files are found by disk number, so position 2 and disk 1003 are the same frame. A test puts
// marks on the session's layer, writes the pictures it needs, calls one function and checks the
// result, the files left behind and the log. A log capture has to exist before the call whose
// messages it checks.
TrimapMark stroke(const char* kind, int x, int y) {
  return TrimapMark(Json{{"kind", kind}, {"points", {{x, y}, {x + 4, y}}}, {"radius", 2}});
}

// Builds the path and creates the subfolder, so a cv::imwrite can follow directly. The file itself
// is not written, which is why the same helper also serves to check that a run wrote one.
stdfs::path kept(const stdfs::path& alpha, std::string_view kind, long long disk) {
  const stdfs::path folder = alpha / std::string(kind);
  stdfs::create_directories(folder);
  return folder / app::names::seq_name(folder, disk, "png");
}

// A clip starting at 1001 of ten 40x30 frames, one layer, and a temporary
// folder of the test's own where the runs' folders go.
class RunMarksTest : public ::testing::Test {
 protected:
  // Points TMPDIR at a folder inside dir_ before a test body runs, so that run folders made during
  // the test land where run_folders() counts them.
  void SetUp() override {
    tmp_ = dir_.path() / "tmp";
    stdfs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    alpha_ = dir_.path() / "alpha" / "layer_1";
    stdfs::create_directories(alpha_);
    clip_.start_frame = 1001;
    // A name's number less start_frame gives the array position: plate_001003.png is 1003 - 1001 =
    // 2.
    for (int i = 0; i < 10; ++i) names_.push_back(fmt::format("plate_{:06d}.png", 1001 + i));
    // The layer lives in session_ and is only pointed to here; the tests add no second layer.
    layer_ = &session_.create_layer("Hero");
    layer_->name = "Hero";
  }
  // Later tests in the same process must not inherit a TMPDIR whose folder goes away with dir_.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Adds the bool of each prefix check as 0 or 1, so other entries in tmp_ do not count. Zero
  // means that no run left its folder behind.
  long long run_folders() const {
    long long count = 0;
    for (const auto& entry : stdfs::directory_iterator(tmp_)) {
      count += entry.path().filename().string().starts_with("tarnwick_run_");
    }
    return count;
  }

  fs::TempDir dir_;
  stdfs::path tmp_;
  stdfs::path alpha_;
  ClipEntry clip_{.name = "shot", .root_path = "/clip"};
  std::vector<std::string> names_;
  SegSession session_;
  Layer* layer_ = nullptr;
  // Height first, then width, while cv::Rect and the stroke points take x first.
  const std::pair<long long, long long> plate_{30, 40};
};

TEST_F(RunMarksTest, NothingForAnEngineWithoutMarksOrWithoutMarkedFrames) {
  // With a mark present on frame 2, the empty results below come from the engine, the missing
  // folder or the names, not from a lack of marks.
  session_.add_trimap_mark(*layer_, 2, stroke("fg", 10, 10));
  EXPECT_FALSE(_trimap_marks_for_run(session_, *layer_, "fake_gradient", names_, clip_, plate_, {.alpha_dir = alpha_}));
  EXPECT_EQ(_keep_hand_areas(session_, *layer_, "fake_gradient", names_, clip_, plate_, alpha_), 0);
  EXPECT_EQ(_keep_hand_areas(session_, *layer_, "mematte", names_, clip_, plate_, std::nullopt), 0);
  EXPECT_FALSE(_trimap_marks_for_run(session_, *layer_, "mematte", {"plate.png"}, clip_, plate_, {}));
  EXPECT_FALSE(_array_indices_for({}, clip_));
  // One name without a number voids the whole list, even though the first name could be read.
  EXPECT_FALSE(_array_indices_for({"plate_001001.png", "plate.png"}, clip_));
  // The indices follow the order of the names and are not sorted: 1003 gives 2, then 1001 gives 0.
  EXPECT_EQ(_array_indices_for({"plate_001003.png", "plate_001001.png"}, clip_), (std::vector<long long>{2, 0}));

  // Positions 5 to 9 leave out the marked frame 2, and alpha_ holds no kept trimaps yet, so
  // keep_base finds nothing either.
  const std::vector<std::string> unmarked(names_.begin() + 5, names_.end());
  EXPECT_FALSE(_trimap_marks_for_run(session_, *layer_, "mematte", unmarked, clip_, plate_,
                                     {.alpha_dir = alpha_, .keep_base = true}));
  EXPECT_EQ(run_folders(), 0);
  // Even an empty subfolder in the layer's folder would fail this.
  EXPECT_TRUE(stdfs::is_empty(alpha_));
}

TEST_F(RunMarksTest, KeptTrimapsWithoutMarksGoWithoutAFolder) {
  // Disks 1002, 1005 and 1009 are positions 1, 4 and 8 of the run.
  for (const long long disk : {1002, 1005, 1009}) {
    cv::imwrite(kept(alpha_, clip_layout::MEMATTE_TRIMAP_BASE, disk).string(), cv::Mat::zeros(30, 40, CV_8UC1));
  }
  log::Capture log;
  const auto record = _trimap_marks_for_run(session_, *layer_, "mematte", names_, clip_, plate_,
                                            {.alpha_dir = alpha_, .keep_base = true});
  ASSERT_TRUE(record);
  // A record without marks has kept trimaps only: no folder, no map names and no boxes. Code that
  // uses a record has to test the folder before it builds a path from it.
  EXPECT_FALSE(record->folder);
  EXPECT_TRUE(record->names.empty());
  EXPECT_FALSE(record->boxes);
  ASSERT_TRUE(record->bases);
  // The list has one entry per run frame, with an empty one where no trimap is kept, so it can be
  // indexed by position.
  EXPECT_EQ(record->bases->size(), 10u);
  EXPECT_EQ(std::count_if(record->bases->begin(), record->bases->end(), [](const auto& b) { return b.has_value(); }), 3);
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"Object 1 (Hero): kept trimap on 3 of 10 frames, no marks"}));
  // Must also work on a record that has no folder to remove.
  record->discard();
  EXPECT_EQ(run_folders(), 0);
}

TEST_F(RunMarksTest, MarkedFramesGetOneMapEachInATemporaryFolder) {
  session_.add_trimap_mark(*layer_, 2, stroke("fg", 10, 10));
  session_.add_trimap_mark(*layer_, 5, stroke("bg", 20, 12));
  log::Capture log;
  const auto record = _trimap_marks_for_run(session_, *layer_, "mematte", names_, clip_, plate_, {.alpha_dir = alpha_});
  // The folder and the boxes are dereferenced below, so the test stops here if either is absent.
  ASSERT_TRUE(record && record->folder && record->boxes);
  EXPECT_EQ(record->folder->filename(), "trimap_marks");
  EXPECT_TRUE(record->folder->parent_path().filename().string().starts_with("tarnwick_run_"));
  ASSERT_EQ(record->names.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(record->names[i].has_value(), i == 2 || i == 5) << i;
    EXPECT_EQ((*record->boxes)[i].has_value(), i == 2 || i == 5) << i;
  }
  const cv::Mat map = cv::imread((*record->folder / *record->names[2]).string(), cv::IMREAD_GRAYSCALE);
  // cv::Mat::at takes row, then column: this is x 12, y 10, the middle of the stroke from (10, 10)
  // to (14, 10).
  EXPECT_EQ(map.at<unsigned char>(10, 12), marks_module::MARK_FOREGROUND);
  EXPECT_EQ(map.at<unsigned char>(25, 35), marks_module::UNPAINTED);
  // The radius of 2 takes the stroke to x 8..16 and y 8..12, and the box lies one pixel further
  // out on each side: 7..17 and 7..13.
  EXPECT_EQ(*(*record->boxes)[2], (Box{7, 7, 17, 13}));  // the stroke with its round ends
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"Object 1 (Hero): trimap marks on 2 of 10 frames"}));
  record->discard();
  record->discard();
  EXPECT_EQ(run_folders(), 0);

  // The hand areas: every frame reaches the writer, the marked ones are kept.
  EXPECT_EQ(_keep_hand_areas(session_, *layer_, "mematte", names_, clip_, plate_, alpha_), 2);
  // Position 2 is disk 1003. The run's temporary folder is already gone here, so keeping the hand
  // areas does not depend on its maps.
  EXPECT_TRUE(stdfs::exists(kept(alpha_, clip_layout::MEMATTE_HAND_MARKS, 1003)));
}

TEST_F(RunMarksTest, AnUnreadableCarriedPictureIsToldAndAFailureLeavesNoFolder) {
  // Frame 4 announces a carried picture, but no file is written for it.
  layer_->trimap_carry = app::trimap_marks::TrimapCarry{.pictures = {{4, "walk-1"}}};
  // A good mark on another frame keeps the run from coming out empty, so the test shows that one
  // unreadable picture does not stop the rest.
  session_.add_trimap_mark(*layer_, 2, stroke("fg", 10, 10));
  log::Capture log;
  const auto record = _trimap_marks_for_run(session_, *layer_, "mematte", names_, clip_, plate_, {.alpha_dir = alpha_});
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->names[4]);
  EXPECT_EQ(log.messages("WARNING"),
            (std::vector<std::string>{"Object 1 (Hero): frame 4 holds no readable carried picture"}));
  // The call changes the layer: frame 4 is taken out of the carry, while the carry itself stays.
  EXPECT_FALSE(layer_->trimap_carry->on(4));  // the carry was told
  EXPECT_EQ(log.messages("INFO").back(), "Object 1 (Hero): trimap marks on 1 of 10 frames");
  // This folder has to go first, so that the count of zero at the end speaks for the failing call
  // alone.
  record->discard();

  // An unknown kind makes the drawing throw. The error reaches the caller, who gets no record to
  // discard, so the call has to clean up by itself.
  session_.add_trimap_mark(*layer_, 7, TrimapMark(Json{{"kind", "smudge"}, {"points", {{1, 1}}}}));
  EXPECT_THROW(_trimap_marks_for_run(session_, *layer_, "mematte", names_, clip_, plate_, {.alpha_dir = alpha_}),
               ValueError);
  EXPECT_EQ(run_folders(), 0);
}

TEST_F(RunMarksTest, SmoothingMapsOnlyForWantedFramesThatPaint) {
  session_.add_trimap_mark(*layer_, 2, stroke("unknown", 10, 10));
  // This mark has no points, so frame 3 counts as marked yet paints nothing.
  session_.add_trimap_mark(*layer_, 3, TrimapMark(Json{{"kind", "fg"}, {"points", Json::array()}}));
  // The test does not create this folder; the map found in it at the end shows that the call does.
  const stdfs::path folder = dir_.path() / "smooth" / "trimap_marks";
  // Disks 1001 and 1009 hold no marks, and the marks on other frames must not add maps that were
  // not asked for.
  EXPECT_TRUE(_marks_maps_of(session_, *layer_, clip_, {1001, 1009}, plate_, folder).empty());
  // 1003 paints, 1004 has only the mark without points and 1009 has none, so one map remains.
  const auto maps = _marks_maps_of(session_, *layer_, clip_, {1003, 1004, 1009}, plate_, folder);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps.at(1003), folder / app::names::seq_name(folder, 1003, "png"));
  EXPECT_TRUE(stdfs::exists(maps.at(1003)));
}

TEST_F(RunMarksTest, PositionsTheMarksLeave) {
  // Frame positions 0..4 (disks 1001..1005): each with a base and the trimap the
  // result was made from, equal; frame 3 carries Background over the object.
  std::vector<stdfs::path> masks;
  cv::Mat base(30, 40, CV_8UC1, cv::Scalar(app::trimap::BACKGROUND));
  // The object covers x 10..29 and y 10..19, the same rectangle the masks use below.
  base(cv::Rect(10, 10, 20, 10)).setTo(app::trimap::FOREGROUND);
  for (long long disk = 1001; disk <= 1005; ++disk) {
    cv::imwrite(kept(alpha_, clip_layout::MEMATTE_TRIMAP_BASE, disk).string(), base);
    // The stored trimap equals the base, so a difference found by a recompute can only come from
    // the mask or the marks.
    cv::imwrite(kept(alpha_, clip_layout::MEMATTE_VIEW_TRIMAP, disk).string(), base);
    masks.push_back(dir_.path() / fmt::format("mask_{}.png", disk));
    cv::Mat mask = cv::Mat::zeros(30, 40, CV_8UC1);
    // The values lie on either side of the limit: 10 still counts as background, 11 as object.
    // Disk 1004 is position 3.
    mask(cv::Rect(10, 10, 20, 10)).setTo(disk == 1004 ? 10 : 11);  // 10 is background
    cv::imwrite(masks.back().string(), mask);
  }
  cv::Mat carried(30, 40, CV_8UC1, cv::Scalar(marks_module::UNPAINTED));
  // The 4x4 block lies wholly inside the object, so whether it counts depends on what the mask
  // says there.
  carried(cv::Rect(12, 12, 4, 4)).setTo(marks_module::MARK_BACKGROUND);
  for (const long long disk : {1003, 1004}) {
    const stdfs::path path = marks_module::carried_map_path(alpha_, disk);
    stdfs::create_directories(path.parent_path());
    cv::imwrite(path.string(), carried);
  }
  layer_->trimap_carry = app::trimap_marks::TrimapCarry{.pictures = {{2, "a"}, {3, "b"}, {1, "gone"}}};
  // Replaces the mask of position 0 with one 20 high, while the plate is 30 high.
  cv::imwrite(masks[0].string(), cv::Mat::zeros(20, 40, CV_8UC1));  // another size
  std::vector<std::string> names(names_.begin(), names_.begin() + 5);
  names[4] = "plate.png";  // no frame number
  // Position 1 announces a carried picture that is not there.
  const std::set<long long> left = _positions_the_marks_leave(
      session_, *layer_, names, {0, 1, 2, 3, 4, 7}, clip_, plate_, {.alpha_dir = alpha_, .mask_paths = masks});
  // 0: wrong size; 1: unreadable carried; 2: carried Background dropped on the
  // object (mask 11); 3: mask 10 leaves it background, so the carried mark
  // changes the trimap; 4: no number; 7: no mask path.
  EXPECT_EQ(left, (std::set<long long>{2}));
  // Position 2 was left a moment ago; without the layer's folder there is no stored result to
  // compare, so it is not.
  EXPECT_TRUE(_positions_the_marks_leave(session_, *layer_, names, {2}, clip_, plate_, {.mask_paths = masks}).empty());
  EXPECT_TRUE(_positions_the_marks_leave(session_, *layer_, names, {}, clip_, plate_, {.alpha_dir = alpha_}).empty());

  // A failing frame (a broken mark) is not left, and says so at debug level.
  session_.add_trimap_mark(*layer_, 2, TrimapMark(Json{{"kind", "smudge"}, {"points", Json::array()}}));
  // The broken mark sits on position 2, the one frame that was left before, so the empty result
  // comes from the failure, which must not escape as an exception.
  log::Capture log;
  EXPECT_TRUE(_positions_the_marks_leave(session_, *layer_, names, {2}, clip_, plate_,
                                         {.alpha_dir = alpha_, .mask_paths = masks})
                  .empty());
  // Stops the test before front() is called on an empty list.
  ASSERT_FALSE(log.messages("DEBUG").empty());
  EXPECT_TRUE(log.messages("DEBUG").front().starts_with("trimap marks: frame 2 read for the skip; run"));
}

TEST_F(RunMarksTest, MarkWindowsNarrowOnlyFramesThatKeepTheirTrimapAndCanPasteBack) {
  using app::crop_window::CropWindow;
  const std::pair<long long, long long> plate{400, 400};
  // Windows are inclusive at both ends, so 0..399 is the full width of the 400 pixel plate.
  const std::vector<std::optional<app::crop_window::Window>> windows = {CropWindow{0, 0, 399, 399}, std::nullopt,
                                                                        CropWindow{0, 0, 399, 399}, CropWindow{5, 5, 50, 50}};
  for (const long long disk : {1001, 1003, 1004}) {
    cv::imwrite(kept(alpha_, clip_layout::MEMATTE_TRIMAP_BASE, disk).string(), cv::Mat::zeros(400, 400, CV_8UC1));
  }
  // The earlier alpha lies directly in alpha_, not in a subfolder, and only disk 1003 has one.
  // That makes position 2 the only frame that can be narrowed.
  cv::imwrite((alpha_ / app::names::seq_name(alpha_, 1003, "png")).string(), cv::Mat::zeros(400, 400, CV_8UC1));
  const Box marked{110, 50, 217, 157};
  // The folder and the base paths need not exist. There are five boxes for four windows, and the
  // result must still be as long as the window list.
  RunMarks marks(dir_.path() / "run" / "trimap_marks", {"a", std::nullopt, "c", "d"},
                 std::vector<std::optional<stdfs::path>>{"b1", std::nullopt, "b3", "b4"},
                 std::vector<std::optional<Box>>{marked, std::nullopt, marked, marked, marked});
  const std::vector<std::optional<long long>> disks = {1001, 1002, 1003, std::nullopt};
  log::Capture log;
  const auto narrowed =
      _mark_windows(windows, marks, plate, {.margin_px = 10, .label = "L", .alpha_dir = alpha_, .disks = disks});
  // 0: its earlier alpha is missing (no paste-back); 2: narrowed; 3: no disk number.
  std::vector<std::optional<app::crop_window::Window>> expected = windows;
  // The box grows by the margin of 10 on each side: 110 - 10 = 100, 50 - 10 = 40, 217 + 10 = 227,
  // 157 + 10 = 167. With inclusive ends that is 227 - 100 + 1 = 128 pixels each way.
  expected[2] = CropWindow{100, 40, 227, 167};
  EXPECT_EQ(narrowed, expected);
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"L: frame 2 recomputed in a 128x128 window round the marks"}));
  // Without a folder and disk numbers no earlier alpha can be found, so the windows come back
  // unchanged.
  EXPECT_EQ(_mark_windows(windows, marks, plate, {.margin_px = 10}), windows);
  // Same boxes, folder and disks as the narrowed case, but no kept trimaps, and that alone must
  // prevent narrowing.
  const RunMarks no_bases(std::nullopt, {}, std::nullopt, std::vector<std::optional<Box>>{marked, marked, marked});
  EXPECT_EQ(_mark_windows(windows, no_bases, plate, {.margin_px = 10, .alpha_dir = alpha_, .disks = disks}), windows);
}

}  // namespace
}  // namespace twk::matte_jobs
