/*
 * Covers the pure parts of the smoothing first: the radius, folder and window rules, then the
 * pairs named by a request and by a read-ahead. The made-up paths in those tests are never opened,
 * since pairs are named from path text alone. The FlowAhead tests start the real flow_ahead
 * program on drawn plates, so it has to be built beforehand. They follow one read-ahead from job
 * list to pair file, then a cancelled one and one whose program is missing. The program setting is
 * shared by the process, so a test that changes it has to put it back.
 */
#include "app/image/temporal_smoothing.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>

#include "app/errors.hpp"
#include "app/image/trimap_mark_local_flow.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app::temporal_smoothing {
namespace {

// A textured plate with a bright square at x = `left`.
stdfs::path plate(const stdfs::path& dir, long long disk, int left) {
  cv::Mat img(64, 96, CV_8UC1);
  // Noise of 0 to 59 gives the flow texture to match, and the square at 230 stands out clearly
  // from it.
  cv::randu(img, 0, 60);
  // The blur spreads single-pixel noise into soft patches.
  cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
  cv::rectangle(img, cv::Rect(left, 20, 24, 24), cv::Scalar(230), cv::FILLED);
  // The disk number must be in the name: pair files are named from the stems of the two plates.
  const stdfs::path path = dir / ("plate_" + std::to_string(disk) + ".png");
  cv::imwrite(path.string(), img);
  return path;
}

// Compares names without folders; the full path is checked once, in the request test.
std::vector<std::string> pair_names(const Json& jobs) {
  std::vector<std::string> names;
  for (const Json& job : jobs) names.push_back(stdfs::path(job["job"]["path"].get<std::string>()).filename());
  return names;
}

TEST(TemporalSmoothing, RadiusIsClampedIntoRange) {
  // Null stands for no smoothing, fractions are cut and not rounded, and both ends of the range
  // are passed once.
  const std::vector<std::pair<Json, long long>> cases = {
      {nullptr, OFF}, {-2, OFF}, {0, OFF}, {"3", 3}, {3.9, 3}, {2, 2}, {99, MAX_RADIUS}};
  for (const auto& [given, clamped] : cases) EXPECT_EQ(clamp_radius(given), clamped) << given;
  // Text that is no number raises an error and does not quietly turn smoothing off.
  EXPECT_THROW(clamp_radius("wide"), ValueError);
}

TEST(TemporalSmoothing, RBehindASmoothingReadsTheLayersSmoothedFolder) {
  // Covers a trailing separator and a "." in the middle, which would both defeat a plain
  // comparison of the last name.
  const std::vector<std::pair<stdfs::path, stdfs::path>> cases = {
      {"/shot/alpha/Soft/layer_1", "/shot/alpha/Soft/layer_1/smoothed"},
      {"/shot/alpha/Soft/layer_1/", "/shot/alpha/Soft/layer_1/smoothed"},
      {"/shot/alpha/Soft/layer_1/smoothed", "/shot/alpha/Soft/layer_1/smoothed"},
      {"/shot/alpha/Soft/layer_1/smoothed/", "/shot/alpha/Soft/layer_1/smoothed"},
      {"/shot/alpha/Soft/layer_1/./smoothed", "/shot/alpha/Soft/layer_1/smoothed"},
  };
  for (const auto& [mix, read] : cases) EXPECT_EQ(layer_mematte_dir(mix), read) << mix;
  // The folder a smoothing writes into is the one R reads.
  EXPECT_EQ(layer_mematte_dir("/shot/alpha/Soft/layer_1"), smoothed_dir("/shot/alpha/Soft/layer_1"));
}

TEST(TemporalSmoothing, TheWindowHoldsEveryCropWindowWithinThePlate) {
  EXPECT_EQ(window_of({}, {64, 96}), std::nullopt);
  const std::map<long long, layer_crop::PlannedWindow> windows = {
      {0, {{10, 20, 40, 50}}}, {3, {{30, 5, 120, 30}}}};
  // The left side comes from the first window and the top from the second; the right side, 120, is
  // cut to 95, the last column of a plate 96 wide.
  EXPECT_EQ(window_of(windows, {64, 96}), (crop_window::Box{10, 5, 95, 50}));
  // Lies past both the width and the height, so nothing remains after the cut.
  EXPECT_EQ(window_of({{0, {{200, 200, 220, 220}}}}, {64, 96}), std::nullopt);
}

TEST(TemporalSmoothing, TheRequestNamesOnePairPerTargetAndMatteNeighbour) {
  const FrameMap plates{{1001, "/p/f_1001.png"}, {1002, "/p/f_1002.png"}, {1003, "/p/f_1003.png"}};
  // Without targets the result is an empty map and not a request with empty lists.
  EXPECT_EQ(layer_request({.plates = plates}), Json::object());
  const LayerRequestArgs args{.plates = plates,
                              .mematte_dir = "/clip/alpha/mematte/layer_1",
                              .mattes = {{1001, "/m/a_1001.png"}, {1002, "/m/a_1002.png"}},
                              .targets = {1001, 1002},
                              .radius = 1,
                              .size = {64, 96},
                              .cache_dir = "/clip/cache/smooth_dis"};
  const Json request = layer_request(args);
  // 1002 -> 1003 is left out: 1003 holds no matte.
  EXPECT_EQ(pair_names(request["pairs"]), (std::vector<std::string>{"f_1001__f_1002.flo", "f_1002__f_1001.flo"}));
  // The path must equal what cached_pair gives, since a pair under another name would not be found
  // and would be computed again.
  EXPECT_EQ(request["pairs"][0]["job"]["path"],
            trimap_mark_local_flow::cached_pair("/clip/cache/smooth_dis", "/p/f_1001.png", "/p/f_1002.png").string());
  EXPECT_EQ(request["mattes"], Json({1001, 1002}));
  EXPECT_EQ(request["targets"], Json({1001, 1002}));
  // Each plate given is passed on, even that of 1003, which takes part in no pair.
  EXPECT_EQ(request["plates"]["1003"], "/p/f_1003.png");
  EXPECT_EQ(request["size"], Json({64, 96}));
  // The two optional entries differ: a missing window is written as null, while missing marks
  // leave the key out.
  EXPECT_TRUE(request["rect"].is_null());
  EXPECT_FALSE(request.contains("painted"));

  LayerRequestArgs marked = args;
  marked.rect = crop_window::Box{1, 2, 30, 40};
  marked.painted = {{1002, "/t/marks_1002.png"}};
  const Json with_marks = layer_request(marked);
  EXPECT_EQ(with_marks["rect"], Json({1, 2, 30, 40}));
  EXPECT_EQ(with_marks["painted"], Json({{"1002", "/t/marks_1002.png"}}));
}

TEST(TemporalSmoothing, FlowJobsNameEachSharedPairOnce) {
  const FrameMap frames{{1001, "/p/f_1001.png"}, {1002, "/p/f_1002.png"}, {1003, "/p/f_1003.png"}};
  const Json jobs = flow_jobs(frames, {1001, 1002, 1003}, std::nullopt, {64, 96}, "/flow");
  // The end frames have one neighbour each and the middle one has two, which makes four files;
  // each direction is a file of its own.
  EXPECT_EQ(pair_names(jobs), (std::vector<std::string>{"f_1001__f_1002.flo", "f_1002__f_1001.flo",
                                                        "f_1002__f_1003.flo", "f_1003__f_1002.flo"}));
  // A wanted disk without a frame names nothing; the window changes no file.
  EXPECT_EQ(flow_jobs(frames, {1005}, std::nullopt, {64, 96}, "/flow"), Json::array());
  EXPECT_EQ(flow_jobs(frames, {1001}, crop_window::Box{0, 0, 9, 9}, {64, 96}, "/flow"),
            flow_jobs(frames, {1001}, std::nullopt, {64, 96}, "/flow"));
}

TEST(TemporalSmoothing, ClearFlowTakesOnlyPairsAndJobLists) {
  fs::TempDir dir;
  // A folder that was never made is no error.
  clear_flow(dir.path() / "missing");
  // A finished pair, a half-written one, a job list and a picture that has to survive.
  for (const char* name : {"a__b.flo", "a__b.tmp-1a2b3c.flo", ".flow_ahead_0123.json", "keep.png"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  clear_flow(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.png"});
}

// The read-ahead writes the files the host's smoothing reads: the flow of a
// square moved 4 pixels right is about +4 in x where the square is.
TEST(FlowAhead, WritesTheRequestsPairs) {
  // Holds while no program has been set, so the default look-up must find the built one.
  EXPECT_EQ(flow_ahead_program(), stdfs::path(twk::test_support::built_program("flow_ahead")));
  fs::TempDir dir;
  // The square starts at x = 30 in the first plate and at x = 34 in the second.
  const FrameMap frames{{1001, plate(dir.path(), 1001, 30)}, {1002, plate(dir.path(), 1002, 34)}};
  const stdfs::path flow_dir = dir.path() / "smooth_dis";
  EXPECT_EQ(FlowAhead::start(Json::array(), {64, 96}, flow_dir), nullptr);
  const Json jobs = flow_jobs(frames, {1001}, std::nullopt, {64, 96}, flow_dir);
  // Disk 1001 has a frame on one side only: 1000 does not exist, so 1001 to 1002 is the single
  // pair.
  ASSERT_EQ(jobs.size(), 1u);
  const auto ahead = FlowAhead::start(jobs, {64, 96}, flow_dir);
  ASSERT_NE(ahead, nullptr);
  int checks = 0;
  ahead->wait([&] { ++checks; });
  EXPECT_TRUE(ahead->done());
  // A fresh handle has not seen its child end, so the check runs once even if the child is already
  // done.
  EXPECT_GE(checks, 1);
  const cv::Mat flow = trimap_mark_local_flow::read_flo(jobs[0]["job"]["path"].get<std::string>());
  ASSERT_EQ(flow.size(), cv::Size(96, 64));
  // The index is row, then column: y = 32, x = 42 is the middle of the square, which covers x 30
  // to 53 and y 20 to 43. Flow near its edges would be less certain.
  const cv::Vec2f at = flow.at<cv::Vec2f>(32, 42);
  EXPECT_NEAR(at[0], 4.0, 1.0);
  EXPECT_NEAR(at[1], 0.0, 1.0);
  // Only the pair is left: the child's job list went with it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(flow_dir), stdfs::directory_iterator()), 1);
}

TEST(FlowAhead, AStopOfTheJobStopsTheChild) {
  fs::TempDir dir;
  FrameMap frames;
  std::vector<long long> wanted;
  // Sixty frames, 1001 to 1060, make 118 pairs, which gives the child real work to be interrupted
  // in.
  for (long long disk = 1001; disk < 1061; ++disk) {
    frames[disk] = plate(dir.path(), disk, 20 + static_cast<int>(disk % 7));
    wanted.push_back(disk);
  }
  const stdfs::path flow_dir = dir.path() / "flow";
  const auto ahead = FlowAhead::start(flow_jobs(frames, wanted, std::nullopt, {64, 96}, flow_dir), {64, 96}, flow_dir);
  ASSERT_NE(ahead, nullptr);
  // The first check throws before the child is polled, so the outcome does not depend on how fast
  // the child works.
  EXPECT_THROW(ahead->wait([] { throw JobCancelledError("Shot 7", 0); }), JobCancelledError);
  EXPECT_TRUE(ahead->done());
  // A stopped child may leave finished or partial pairs behind; clearing them is the caller's
  // part.
  clear_flow(flow_dir);
  EXPECT_TRUE(stdfs::is_empty(flow_dir));
}

TEST(FlowAhead, AMissingProgramIsNamed) {
  fs::TempDir dir;
  set_flow_ahead_program(dir.path() / "nowhere" / "flow_ahead");
  try {
    // One empty object is enough: the list is not empty, and the program is looked for before the
    // entries are used.
    FlowAhead::start(Json::array({Json::object()}), {4, 4}, dir.path());
    ADD_FAILURE() << "started without its program";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere/flow_ahead"), std::string::npos) << e.what();
  }
  // Back to the default, so that later tests start the built program again.
  set_flow_ahead_program(std::nullopt);
}

}  // namespace
}  // namespace twk::app::temporal_smoothing
