/*
 * Checks the flow pairs and guarded walks against synthetic pictures whose motion is known in
 * advance. The fixture writes three views of one random texture, each 3 px right and 2 px down of
 * the one before, so the expected flow and mark positions follow by arithmetic. The tests then
 * compare flow files, progress calls, error texts, walk events and the pictures left on disk.
 */
#include "app/image/trimap_mark_local_flow.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::trimap_mark_local_flow {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// A smooth random texture; `dx`, `dy` move its content right and down.
cv::Mat texture(int dx, int dy, int seed = 7) {
  // The fixed seed gives the same noise on every call, so two calls differ only by their shift.
  cv::RNG rng(seed);
  cv::Mat noise(160, 160, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  // Blurring flattens the contrast; stretching it back to 0..255 leaves the flow clear gradients
  // to follow.
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat moved;
  cv::warpAffine(noise, moved, shift, noise.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  // The 16 px rim cut off here holds the reflected border, which the fixture's largest shift (6,
  // 4) cannot push into the crop.
  return moved(cv::Rect(16, 16, 128, 128)).clone();
}

cv::Mat disc(int cx, int cy) {
  cv::Mat mask = cv::Mat::zeros(128, 128, CV_8UC1);
  cv::circle(mask, {cx, cy}, 20, cv::Scalar(255), cv::FILLED);
  return mask;
}

Json job(const std::string& from, const std::string& to, const std::string& path) {
  Json entry = Json::object();
  entry["job"] = {{"from", from}, {"to", to}, {"path", path}};
  return entry;
}

// Needs a pixel set in at least one mask: two empty ones give 0/0, a NaN that fails the EXPECT_GT
// checks.
double iou(const cv::Mat& a, const cv::Mat& b) {
  return static_cast<double>(cv::countNonZero(a & b)) / cv::countNonZero(a | b);
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      // Positions 0, 1, 2 carry the frame numbers 1000, 1001, 1002, so a mix-up of position and
      // number shows in the events.
      frames_.push_back((dir_.path() / ("plate_00100" + std::to_string(i) + ".png")).string());
      cv::imwrite(frames_.back(), texture(3 * i, 2 * i));
    }
  }
  fs::TempDir dir_;
  std::vector<std::string> frames_;
};

TEST_F(Flow, PairJobsWriteTheFlowOfTheMotion) {
  Json jobs = Json::array({job(frames_[0], frames_[1], (dir_.path() / "a.flo").string()),
                           job(frames_[1], frames_[2], (dir_.path() / "b.flo").string())});
  jobs[0]["other"] = 1;
  std::vector<std::pair<long long, long long>> done;
  // Atomic because check_cancel runs on the pool's threads; `done` needs no guard, as on_done runs
  // on the calling thread.
  std::atomic<int> checks{0};
  EXPECT_EQ(compute_pair_jobs(jobs, {128, 128}, 2, [&] { ++checks; },
                              [&](long long d, long long t) { done.emplace_back(d, t); }),
            2);
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(done, (std::vector<std::pair<long long, long long>>{{1, 2}, {2, 2}}));
  const cv::Mat flow = read_flo(dir_.path() / "a.flo");
  ASSERT_EQ(flow.size(), cv::Size(128, 128));
  // The middle 64x64 keeps clear of the edges, where content enters or leaves and has no match.
  const cv::Scalar mean = cv::mean(flow(cv::Rect(32, 32, 64, 64)));
  EXPECT_NEAR(mean[0], 3.0, 0.3);
  EXPECT_NEAR(mean[1], 2.0, 0.3);

  // At another size the flow is of the pictures scaled to it.
  EXPECT_EQ(read_flo(dir_.path() / "b.flo").size(), cv::Size(128, 128));
  // The request is (height, width), so {64, 96} reads back as cv::Size(96, 64); the job also
  // replaces the a.flo written above.
  compute_pair_jobs(Json::array({jobs[0]}), {64, 96}, 1, {}, {});
  EXPECT_EQ(read_flo(dir_.path() / "a.flo").size(), cv::Size(96, 64));
}

TEST_F(Flow, BadJobsAndPicturesNameWhatIsWrong) {
  const std::string missing = (dir_.path() / "gone.png").string();
  const Json jobs = Json::array({job(frames_[0], missing, (dir_.path() / "c.flo").string())});
  try {
    compute_pair_jobs(jobs, {128, 128}, 1, {}, {});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), ("could not read the picture " + missing).c_str());
  }
  EXPECT_THROW(compute_pair_jobs(Json::parse(R"([{"job": 3}])"), {128, 128}, 1, {}, {}), ValueError);
  EXPECT_THROW(compute_pair_jobs(jobs, {128}, 1, {}, {}), ValueError);
  // A cancel raised on a worker reaches the caller.
  EXPECT_THROW(compute_pair_jobs(jobs, {128, 128}, 1, [] { throw Interrupt{"stop"}; }, {}), Interrupt);
}

TEST_F(Flow, GuardedWalkCarriesTheMarkAndStopsWhereTheFlowBreaks) {
  const std::string mark = (dir_.path() / "mark.png").string();
  cv::imwrite(mark, disc(60, 60));
  // A fourth frame of unrelated content: no consistent way back.
  frames_.push_back((dir_.path() / "plate_001003.png").string());
  cv::Mat other(128, 128, CV_8UC1);
  cv::RNG(99).fill(other, cv::RNG::UNIFORM, 0, 255);
  cv::imwrite(frames_.back(), other);
  const stdfs::path out = dir_.path() / "out";
  const stdfs::path cache = dir_.path() / "cache";
  // The first walk goes forward over all four frames; the second starts at position 2 and goes
  // back one, with its mark lying on frame 1002.
  const Json walks = Json::array({Json{{"id", 7}, {"kind", "background"}, {"frames", {0, 3}}, {"mark", mark}},
                                  Json{{"id", "back"}, {"kind", "unknown"}, {"frames", {2, 1}}, {"mark", mark}}});
  const Json events = run_guarded_walks(walks, frames_, {128, 128}, cache, out, 2, {}, {});
  // The numeric id 7 becomes the text key "7", and a walk's starting frame gets no event.
  EXPECT_EQ(events, Json::parse(R"({"7": [{"frame": 1001, "state": "carried"},
                                          {"frame": 1002, "state": "carried"},
                                          {"frame": 1003, "state": "stopped"}],
                                    "back": [{"frame": 1001, "state": "carried"}]})"));
  const cv::Mat second = cv::imread((out / "7" / "7_001002.png").string(), cv::IMREAD_GRAYSCALE);
  // Two steps of (3, 2) take the disc from (60, 60) to (66, 64); the backward walk takes one step
  // the other way, to (57, 58).
  EXPECT_GT(iou(second > 0, disc(66, 64)), 0.85);
  const cv::Mat back = cv::imread((out / "back" / "back_001001.png").string(), cv::IMREAD_GRAYSCALE);
  EXPECT_GT(iou(back > 0, disc(57, 58)), 0.85);
  EXPECT_FALSE(stdfs::exists(out / "7" / "7_001003.png"));
  EXPECT_TRUE(stdfs::exists(cached_pair(cache, frames_[0], frames_[1])));

  // The id names a folder under `out`, so one that would climb out of it must be refused.
  EXPECT_THROW(run_guarded_walks(Json::array({Json{{"id", "../up"}, {"frames", {0, 1}}, {"mark", mark}}}), frames_,
                                 {128, 128}, cache, out, 1, {}, {}),
               ValueError);
  // Position 9 lies past the four frames in the list.
  EXPECT_THROW(run_guarded_walks(Json::array({Json{{"id", 1}, {"frames", {0, 9}}, {"mark", mark}}}), frames_,
                                 {128, 128}, cache, out, 1, {}, {}),
               IndexError);
}

}  // namespace
}  // namespace twk::app::trimap_mark_local_flow
