/*
 * Runs the layer smoothing on a tiny three-frame clip and reads the written alphas back from disk.
 * The fixture gives frames 1000 to 1002 the same plate, so nothing moves between them, and flat
 * alphas of 0.2, 0.5 and 1.0. A full average on frame 1001 is therefore 1.7 / 3, about 0.567,
 * while an untouched pixel stays at 0.5. Each test adjusts the base request, calls run_layer and
 * checks pixels, errors or files.
 */
#include "app/cli/matting/temporal_smoothing.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image/temporal_smoothing.hpp"
#include "app/names.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/runtime/card.hpp"

namespace twk::app::temporal_smoothing {
namespace {

namespace stdfs = std::filesystem;

class Smoothing : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::Mat plate(32, 48, CV_8UC1);
    cv::RNG(3).fill(plate, cv::RNG::UNIFORM, 0, 255);
    // The blur turns per-pixel noise into soft texture that spans several pixels.
    cv::GaussianBlur(plate, plate, cv::Size(0, 0), 1.5);
    stdfs::create_directories(mematte_);
    const std::vector<double> alphas = {0.2, 0.5, 1.0};
    for (int i = 0; i < 3; ++i) {
      const long long disk = 1000 + i;
      const stdfs::path p = dir_.path() / ("plate_" + std::to_string(disk) + ".png");
      cv::imwrite(p.string(), plate);
      plates_[std::to_string(disk)] = p.string();
      // Alphas are stored as 16-bit values: 0.2 becomes 13107 and 1.0 becomes 65535, which
      // smoothed() divides back.
      cv::imwrite((mematte_ / names::seq_name(mematte_, disk, "png")).string(),
                  cv::Mat(32, 48, CV_16UC1, cv::Scalar(alphas[i] * 65535)));
    }
  }

  Json request() const {
    // The size is rows then columns, matching the 32 by 48 plates; radius 1 makes 1000 and 1002
    // the neighbours of target 1001.
    return {{"mematte_dir", mematte_.string()}, {"targets", {1001}}, {"radius", 1},
            {"size", {32, 48}}, {"plates", plates_}, {"cache_dir", (dir_.path() / "flow").string()},
            {"cancel_file", nullptr}};
  }

  cv::Mat smoothed(long long disk) const {
    const stdfs::path folder = smoothed_dir(mematte_);
    // Reading unchanged keeps the 16-bit depth; the default mode would reduce it to 8 bits and the
    // division by 65535 would give wrong alphas.
    cv::Mat out = cv::imread((folder / names::seq_name(folder, disk, "png")).string(), cv::IMREAD_UNCHANGED);
    out.convertTo(out, CV_32F, 1.0 / 65535.0);
    return out;
  }

  fs::TempDir dir_;
  stdfs::path mematte_ = dir_.path() / "mematte";
  Json plates_ = Json::object();
};

TEST_F(Smoothing, AveragesNeighboursInsideTheRectOnly) {
  Json req = request();
  // The rect takes in column 12, which must be averaged, and leaves out column 40, which must keep
  // the target's own 0.5.
  req["rect"] = {0, 0, 23, 31};
  std::vector<std::pair<long long, long long>> progress;
  int checks = 0;
  // With one target the run returns 1, calls the check once and reports progress once, as 1 of 1.
  EXPECT_EQ(run_layer(req, "cpu", [&] { ++checks; },
                      [&](long long d, long long t) { progress.emplace_back(d, t); }),
            1);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(progress, (std::vector<std::pair<long long, long long>>{{1, 1}}));
  const cv::Mat out = smoothed(1001);
  EXPECT_NEAR(out.at<float>(16, 12), (0.2 + 0.5 + 1.0) / 3, 0.01);
  EXPECT_NEAR(out.at<float>(16, 40), 0.5, 1e-4);
}

TEST_F(Smoothing, ANeighbourCountsOnlyWhereItHoldsTheSameMark) {
  cv::Mat marks(32, 48, CV_8UC1, cv::Scalar(10));
  const stdfs::path own = dir_.path() / "marks_1001.png";
  cv::imwrite(own.string(), marks);
  // The file for 1001 is already written with mark 10 everywhere, so this edit in place reaches
  // only the file for 1000, whose left 24 columns now hold 20.
  marks(cv::Rect(0, 0, 24, 32)).setTo(20);
  const stdfs::path before = dir_.path() / "marks_1000.png";
  cv::imwrite(before.string(), marks);
  Json req = request();
  req["painted"] = {{"1000", before.string()}, {"1001", own.string()}, {"1002", own.string()}};
  run_layer(req, "cuda", {}, {});
  const cv::Mat out = smoothed(1001);
  // At column 10 frame 1000 has another mark and drops out, leaving (0.5 + 1.0) / 2 = 0.75; at
  // column 40 all three frames count.
  EXPECT_NEAR(out.at<float>(16, 10), (0.5 + 1.0) / 2, 0.01);
  EXPECT_NEAR(out.at<float>(16, 40), (0.2 + 0.5 + 1.0) / 3, 0.01);
}

TEST_F(Smoothing, MissingAlphaOrPlateFailsNamingIt) {
  Json req = request();
  req["targets"] = {1005};
  EXPECT_THROW(run_layer(req, "cpu", {}, {}), ValueError);
  req = request();
  // Frame 1000 is not a target here but a neighbour of 1001, so a neighbour's missing plate must
  // fail the run too.
  req["plates"].erase("1000");
  EXPECT_THROW(run_layer(req, "cpu", {}, {}), ValueError);
  // A stop raised by the check ends the work after the frame in hand.
  req = request();
  // Two targets are needed: the check throws on its first call, so the second target's output must
  // not exist.
  req["targets"] = {1000, 1001};
  EXPECT_THROW(run_layer(req, "cpu", [] { throw Interrupt{"stop"}; }, {}), Interrupt);
  EXPECT_FALSE(stdfs::exists(smoothed_dir(mematte_) / "smoothed_001001.png"));
}

// Both sides agree on the pairs: the jobs' request names them, the read-ahead
// writes them, and the host's averaging reads them as they are, making none.
TEST_F(Smoothing, TheHostReadsThePairsTheReadAheadWrote) {
  FrameMap plates;
  FrameMap mattes;
  for (long long disk = 1000; disk <= 1002; ++disk) {
    plates[disk] = plates_[std::to_string(disk)].get<std::string>();
    mattes[disk] = mematte_ / names::seq_name(mematte_, disk, "png");
  }
  const stdfs::path flow_dir = dir_.path() / "smooth_dis";
  const Json request = layer_request({.plates = plates,
                                      .mematte_dir = mematte_,
                                      .mattes = mattes,
                                      .targets = {1001},
                                      .radius = 1,
                                      .size = {32, 48},
                                      .cache_dir = flow_dir});
  // One target with radius 1 needs two pairs, one for each neighbour.
  ASSERT_EQ(request["pairs"].size(), 2u);
  const auto ahead = FlowAhead::start(request["pairs"], {32, 48}, flow_dir);
  ASSERT_NE(ahead, nullptr);
  // The listing below is only meaningful once the read-ahead has finished writing.
  ahead->wait({});
  std::map<stdfs::path, stdfs::file_time_type> made;
  for (const auto& entry : stdfs::directory_iterator(flow_dir)) made[entry.path()] = entry.last_write_time();
  ASSERT_EQ(made.size(), 2u);

  EXPECT_EQ(run_layer(request, "cpu", {}, {}), 1);
  std::map<stdfs::path, stdfs::file_time_type> after;
  for (const auto& entry : stdfs::directory_iterator(flow_dir)) after[entry.path()] = entry.last_write_time();
  // Comparing write times as well as paths catches a pair that was made again under the same name,
  // not just an added file.
  EXPECT_EQ(after, made);
  EXPECT_NEAR(smoothed(1001).at<float>(16, 24), (0.2 + 0.5 + 1.0) / 3, 0.01);
}

}  // namespace
}  // namespace twk::app::temporal_smoothing
