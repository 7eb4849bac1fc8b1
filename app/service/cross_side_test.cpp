// What the jobs' side writes and what the matting host reads agree: the jobs'
// pictures and cleaning go through the matting service to the built
// matte_host running the MEMatte engine, and its alpha shows the agreement.

#include <cstdlib>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app_paths.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/image/trimap_mark_maps.hpp"
#include "app/matting/matting_service.hpp"
#include "app/names.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app {
namespace {

namespace stdfs = std::filesystem;
using matting_service::MattingService;

constexpr int kRows = 128;
constexpr int kCols = 160;

cv::Mat disc(cv::Point centre, int radius) {
  cv::Mat mask = cv::Mat::zeros(kRows, kCols, CV_8UC1);
  cv::circle(mask, centre, radius, cv::Scalar(255), cv::FILLED);
  return mask;
}

class CrossSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(std::string(app_paths::LOGS_DIR_ENV).c_str(), (dir_.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    stdfs::create_directories(frames_);
    cv::Mat plate(kRows, kCols, CV_8UC3);
    cv::RNG(4).fill(plate, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(plate, plate, cv::Size(0, 0), 1.5);
    cv::imwrite((frames_ / kFrame).string(), plate);
    service_.load("mematte");
  }

  // The alpha of one MEMatte run of the plate with `mask` (and `extra` keys).
  cv::Mat alpha(const std::string& run, const cv::Mat& mask, const Json& extra = Json::object()) {
    const stdfs::path masks = dir_.path() / ("masks_" + run) / "layer_1";
    stdfs::create_directories(masks);
    const std::string mask_name = names::seq_name(masks, 1001, "png");
    cv::imwrite((masks / mask_name).string(), mask);
    const stdfs::path out = dir_.path() / ("alpha_" + run) / "layer_1";
    Json request = {{"frames", {kFrame}},         {"frames_dir", frames_.string()},
                    {"out_dir", out.string()},    {"masks_dir", masks.string()},
                    {"masks", {mask_name}},       {"mask_threshold", 10}};
    for (const auto& [key, value] : extra.items()) request[key] = value;
    EXPECT_EQ(service_.run(request)["frames_written"], 1);
    return cv::imread((out / "layer_1_001001.png").string(), cv::IMREAD_UNCHANGED);
  }

  static constexpr const char* kFrame = "plate_001001.png";
  fs::TempDir dir_;
  stdfs::path frames_ = dir_.path() / "plate";
  MattingService service_{{.matte_host = twk::test_support::built_program("matte_host")}};
};

// A marks map drawn here from the operator's strokes is read by the engine:
// the alpha turns foreground under a foreground stroke and background under a
// background one, and stays as it was away from both.
TEST_F(CrossSide, AMarksMapRenderedHereChangesTheAlphaWhereItPaints) {
  const cv::Mat mask = disc({100, 64}, 40);
  const cv::Mat plain = alpha("plain", mask);
  ASSERT_EQ(plain.type(), CV_16UC1);
  ASSERT_EQ(plain.at<unsigned short>(64, 16), 0);
  ASSERT_EQ(plain.at<unsigned short>(64, 100), 65535);

  const std::vector<trimap_marks::TrimapMark> strokes = {
      trimap_marks::TrimapMark(Json{{"kind", "fg"}, {"points", {{10, 64}, {22, 64}}}, {"radius", 3}}),
      trimap_marks::TrimapMark(Json{{"kind", "bg"}, {"points", {{100, 64}}}, {"radius", 3}})};
  const cv::Mat map = trimap_marks::render_marks_map(strokes, kCols, kRows, std::nullopt);
  const stdfs::path marks = dir_.path() / "tarnwick_run_test" / "trimap_marks";
  const std::string map_name = names::seq_name(marks, 1001, "png");
  trimap_marks::write_marks_map(marks / map_name, map);
  const cv::Mat marked = alpha("marked", mask, {{"marks_dir", marks.string()}, {"marks", {map_name}}});

  EXPECT_EQ(marked.at<unsigned short>(64, 16), 65535);
  EXPECT_EQ(marked.at<unsigned short>(64, 100), 0);
  // The guided filter's two box means (radius 10 at the default band) reach
  // 20 pixels from what changed in the trimap; beyond them the sums' rounding
  // moves a value by a unit or two at most.
  cv::Mat painted;
  cv::dilate(map != 0, painted, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(41, 41)));
  cv::Mat moved;
  cv::absdiff(marked, plain, moved);
  EXPECT_GT(cv::countNonZero((moved > 30000) & (map != 0)), 40);
  EXPECT_EQ(cv::countNonZero((moved > 2) & ~painted), 0);
}

// A mask the jobs clean (threshold, then holes and dots) and the same mask
// cleaned by the host from the request's options give the same alpha.
TEST_F(CrossSide, OneMaskCleanedOnBothSidesGivesTheSamePixels) {
  cv::Mat raw = disc({100, 64}, 30);
  cv::circle(raw, {100, 64}, 3, cv::Scalar(0), cv::FILLED);    // a hole
  cv::circle(raw, {20, 20}, 2, cv::Scalar(200), cv::FILLED);   // a dot
  raw.setTo(6, (raw == 0) & disc({30, 100}, 6));               // faint: below the threshold
  const Json preprocess = {{"holes", 60}, {"dots", 60}};

  const cv::Mat by_host = alpha("host", raw, {{"mask_preprocess", preprocess}});
  cv::Mat binary;
  cv::threshold(raw, binary, 10, 255, cv::THRESH_BINARY);
  std::vector<cv::Mat> masks = {binary};
  matte_jobs::detail::_apply_mask_preprocess_inplace(masks, preprocess);
  const cv::Mat by_jobs = alpha("jobs", masks[0]);
  ASSERT_EQ(by_host.size(), by_jobs.size());
  EXPECT_EQ(cv::countNonZero(by_host != by_jobs), 0);
  // The cleaning mattered: the raw mask gives another alpha.
  EXPECT_GT(cv::countNonZero(alpha("raw", raw) != by_host), 0);
}

// The smoothing request built here names flow pairs that the read-ahead
// writes beside the pass; the host's temporal_smooth then reads those very
// files and makes none of its own.
TEST_F(CrossSide, TheHostSmoothsOnThePairsTheReadAheadWrote) {
  namespace ts = temporal_smoothing;
  const stdfs::path mematte = dir_.path() / "alpha" / "mematte" / "layer_1";
  stdfs::create_directories(mematte);
  ts::FrameMap plates;
  ts::FrameMap mattes;
  const cv::Mat plate = cv::imread((frames_ / kFrame).string());
  for (long long disk = 1001; disk <= 1003; ++disk) {
    plates[disk] = frames_ / names::seq_name(frames_, disk, "png");
    cv::imwrite(plates[disk].string(), plate);
    mattes[disk] = mematte / names::seq_name(mematte, disk, "png");
    cv::imwrite(mattes[disk].string(), cv::Mat(kRows, kCols, CV_16UC1, cv::Scalar(20000 * (disk - 1000))));
  }
  const stdfs::path flow_dir = dir_.path() / "cache" / "smooth_dis";
  Json request = ts::layer_request({.plates = plates, .mematte_dir = mematte, .mattes = mattes,
                                    .targets = {1002}, .radius = 1, .size = {kRows, kCols},
                                    .cache_dir = flow_dir});
  const auto ahead = ts::FlowAhead::start(request["pairs"], {kRows, kCols}, flow_dir);
  ASSERT_NE(ahead, nullptr);
  ahead->wait({});
  const auto pairs = [&] {
    std::map<stdfs::path, stdfs::file_time_type> made;
    for (const auto& entry : stdfs::directory_iterator(flow_dir)) made[entry.path()] = entry.last_write_time();
    return made;
  };
  const auto made = pairs();
  ASSERT_EQ(made.size(), 2u);

  std::vector<std::pair<long long, long long>> progress;
  service_.temporal_smooth(request, [&](long long done, long long total, const std::string&) {
    progress.emplace_back(done, total);
  });
  EXPECT_EQ(progress, (std::vector<std::pair<long long, long long>>{{1, 1}}));
  EXPECT_EQ(pairs(), made);
  const stdfs::path smoothed = ts::smoothed_dir(mematte);
  const cv::Mat out = cv::imread((smoothed / names::seq_name(smoothed, 1002, "png")).string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(out.type(), CV_16UC1);
  EXPECT_NEAR(out.at<unsigned short>(64, 80), 40000, 200);
}

}  // namespace
}  // namespace twk::app
