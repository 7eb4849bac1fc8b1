// A layer's temporal smoothing through the real matte_host's temporal_smooth:
// the plan's reach, the smoothed copies, frames_done once per disk in order,
// and no "tarnwick_smooth_" folder left.

#include "app/names.hpp"
#include "app/temporal_smoothing.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/job_support_test.hpp"

namespace twk::matte_jobs {
namespace {

using testing::ClipFixture;
using testing::TestService;

class Smoothing : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    clip_ = make_clip(10);
    mematte_ = stdfs::path(clip_.root_path) / clip_layout::alpha_layer_subdir("mematte", layer_.object_id);
    stdfs::create_directories(mematte_);
    for (int i = 0; i < 10; ++i) {
      cv::Mat alpha = cv::Mat::zeros(64, 96, CV_16UC1);
      cv::circle(alpha, centre(i), 14, cv::Scalar(65535), cv::FILLED);
      cv::imwrite((mematte_ / app::names::seq_name(mematte_, 1001 + i, "png")).string(), alpha);
    }
  }
  long long smooth_folders() const {
    long long count = 0;
    for (const auto& entry : stdfs::directory_iterator(tmp_)) {
      count += entry.path().filename().string().starts_with("tarnwick_smooth_");
    }
    return count;
  }

  SegSession session_;
  Layer& layer_ = session_.create_layer("Hero");
  ClipEntry clip_;
  stdfs::path mematte_;
  TestService service_;
  MattingPipelinesMixin jobs_{service_};
};

TEST_F(Smoothing, TheReachOfTheDisksIsSmoothedAndHandedOnceInOrder) {
  EXPECT_EQ(jobs_._smooth_plan(clip_, layer_, 2, std::vector<long long>{1005}).targets,
            (std::vector<long long>{1003, 1004, 1005, 1006, 1007}));
  EXPECT_EQ(jobs_._smooth_plan(clip_, layer_, 1, std::vector<long long>{1001}).targets,
            (std::vector<long long>{1001, 1002}));
  EXPECT_TRUE(jobs_._smooth_plan(clip_, layer_, 1, std::vector<long long>{2001}).plates.empty());

  ProgressContext ctx({.clip_name = "clip"});
  std::vector<long long> handed;
  const auto smoothed = jobs_._smooth_layer(
      clip_, session_, layer_, 2, std::vector<long long>{1005}, {64, 96}, ctx,
      {.frames_done = [&](const std::vector<long long>& disks) { handed.insert(handed.end(), disks.begin(), disks.end()); }});
  EXPECT_EQ(smoothed, (std::vector<long long>{1003, 1004, 1005, 1006, 1007}));
  EXPECT_EQ(handed, smoothed);
  for (const long long disk : smoothed) {
    const stdfs::path copy = app::temporal_smoothing::smoothed_dir(mematte_) /
                             app::names::seq_name(app::temporal_smoothing::smoothed_dir(mematte_), disk, "png");
    EXPECT_TRUE(stdfs::exists(copy)) << copy;
  }
  EXPECT_EQ(smooth_folders(), 0);
  EXPECT_TRUE(jobs_._smooth_layer(clip_, session_, layer_, 0, std::nullopt, {64, 96}, ctx).empty());

  // No read-ahead held: nothing to take, a drop only clears the clip's folder.
  EXPECT_EQ(jobs_._take_flow_ahead(clip_), nullptr);
  jobs_.drop_smooth_flow(clip_);
  EXPECT_FALSE(jobs_._flow_ahead);
}

}  // namespace
}  // namespace twk::matte_jobs
