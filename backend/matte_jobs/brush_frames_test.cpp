// After a trimap brush stroke: the stroked frames' raw MEMatte alpha over the
// layer's smoothed copies and R remade from them, the stroke overtaken between
// frames, and the follower that makes R behind a smoothing.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/clip/matte_review/paths.hpp"
#include "app/edit_history.hpp"
#include "app/errors.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/matte_review/recover_frame.hpp"
#include "app/image/matte_review/strands_mix_layer.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/json_state.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/job_support_test.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "core/errors.hpp"

namespace twk::matte_jobs {
namespace {

using app::edit_history::EditHistory;
using testing::ClipFixture;
using testing::TestService;

// 16-bit alpha levels:
constexpr int RAW = 58982;   // the stroke's new MEMatte alpha (0.9)
constexpr int OLD = 13107;   // the smoothed copies before the stroke (0.2)
constexpr int EDGE = 32768;  // the Edge Light alpha R mixes in (0.5)

// A clip with plates 1001..1002, its layer's MEMatte frames 1001..1005 with
// smoothed copies of 1001..1003, Edge Light frames 1001..1005, and a
// published mix whose sidecar the cases write.
class BrushFrames : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    clip_ = make_clip(2);
    const stdfs::path root = clip_.root_path;
    mematte_ = root / clip_layout::alpha_layer_subdir("mematte", layer_.object_id);
    smoothed_ = app::temporal_smoothing::smoothed_dir(mematte_);
    edge_ = root / clip_layout::alpha_layer_subdir("edge_light", layer_.object_id);
    review_ = clip_layout::ClipLayout(root).review_layer_dir(layer_.object_id);
    for (long long disk = 1001; disk <= 1005; ++disk) {
      write(mematte_, disk, RAW);
      write(edge_, disk, EDGE);
      if (disk <= 1003) write(smoothed_, disk, OLD);
    }
  }

  static void write(const stdfs::path& folder, long long disk, int level) {
    stdfs::create_directories(folder);
    cv::imwrite(path(folder, disk).string(), cv::Mat(8, 8, CV_16UC1, cv::Scalar(level)));
  }
  static stdfs::path path(const stdfs::path& folder, long long disk) {
    return folder / app::names::seq_name(folder, disk, "png");
  }
  // The level of the folder's frame, -1 when it has none.
  static int level(const stdfs::path& folder, long long disk) {
    const cv::Mat frame = cv::imread(path(folder, disk).string(), cv::IMREAD_UNCHANGED);
    return frame.empty() ? -1 : frame.at<std::uint16_t>(0, 0);
  }
  std::vector<int> copies() const {
    return {level(smoothed_, 1001), level(smoothed_, 1002), level(smoothed_, 1003)};
  }

  // The published mix, made at `smoothing` from the MEMatte folder it names.
  void publish_mix(long long smoothing, const stdfs::path& mematte) {
    stdfs::create_directories(review_);
    app::json_state::write(review_ / app::matte_review::SIDECAR_NAME,
                           {{"target", {{"temporal_smoothing", smoothing}}},
                            {"sources", {{"mematte", mematte.string()}, {"edge_light", edge_.string()}}}});
  }
  std::vector<long long> r_frames() const {
    std::vector<long long> out;
    const stdfs::path fix = review_ / clip_layout::REVIEW_FIX;
    for (long long disk = 1001; disk <= 1005; ++disk) {
      if (stdfs::exists(path(fix, disk))) out.push_back(disk);
    }
    return out;
  }
  // R of a frame as the mix makes it from a MEMatte value.
  static float r_of(int mematte) {
    const auto made = app::matte_review::recover_frame(cv::Mat(8, 8, CV_32FC1, cv::Scalar(mematte / 65535.0)),
                                                       cv::Mat(8, 8, CV_32FC1, cv::Scalar(EDGE / 65535.0)),
                                                       std::nullopt, std::nullopt);
    return made.picture->at<float>(0, 0);
  }

  SegSession session_;
  Layer& layer_ = session_.create_layer("Hero");
  ClipEntry clip_;
  stdfs::path mematte_, smoothed_, edge_, review_;
  TestService service_;
  MattingPipelinesMixin jobs_{service_};
  EditHistory history_;
};

TEST_F(BrushFrames, TheStrokedFramesOverwriteTheSmoothedCopiesAndRIsRemadeFromThem) {
  publish_mix(2, smoothed_);
  ProgressContext ctx({.clip_name = "clip"});
  ctx.set_trimap_brush_params(Json::object());
  const auto lease = history_.begin("shot/layer_1");
  ctx.set_edit_lease(lease);
  jobs_._publish_brush_frame(clip_, layer_, {1001, 1003}, ctx, lease);

  EXPECT_EQ(copies(), (std::vector<int>{RAW, OLD, RAW}));
  EXPECT_EQ(r_frames(), (std::vector<long long>{1001, 1003}));
  const auto r = app::frame_io::read_mask_frame(path(review_ / clip_layout::REVIEW_FIX, 1001));
  ASSERT_TRUE(r);
  ASSERT_GT(std::abs(r_of(RAW) - r_of(OLD)), 0.05F);
  EXPECT_NEAR(r->at<float>(0, 0), r_of(RAW), 1e-4);  // made from the raw copy, not the old one
}

TEST_F(BrushFrames, OnlyASmoothedMixHasItsCopiesTouched) {
  struct Case {
    std::string name;
    std::optional<long long> smoothing;  // none: no published mix
    std::vector<long long> disks;
    bool remove_smoothed;
    std::vector<int> copies;
    std::vector<long long> r;
  };
  const std::vector<Case> cases = {
      {"a mix without smoothing", 0, {1002}, false, {OLD, OLD, OLD}, {1002}},
      {"no published mix", std::nullopt, {1002}, false, {OLD, OLD, OLD}, {}},
      {"a smoothed mix and no disks, the folder gone", 2, {}, true, {-1, -1, -1}, {}},
      {"a smoothed mix and its folder gone", 1, {1002}, true, {-1, RAW, -1}, {1002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(review_);
    stdfs::remove_all(smoothed_);
    for (long long disk = 1001; disk <= 1003; ++disk) write(smoothed_, disk, OLD);
    if (c.remove_smoothed) stdfs::remove_all(smoothed_);
    if (c.smoothing) publish_mix(*c.smoothing, *c.smoothing ? smoothed_ : mematte_);
    ProgressContext ctx({.clip_name = "clip"});
    jobs_._publish_brush_frame(clip_, layer_, c.disks, ctx, nullptr);  // no lease: no guard
    EXPECT_EQ(copies(), c.copies);
    EXPECT_EQ(stdfs::is_directory(smoothed_), !c.remove_smoothed || c.smoothing.value_or(0) != 0);
    EXPECT_EQ(r_frames(), c.r);
  }
}

TEST_F(BrushFrames, AFailureStopsAtItsFrameKeepingTheFramesBefore) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<long long> disks;
    std::string error;  // the failure's text
    std::vector<int> copies;
  };
  const stdfs::path garbage = path(mematte_, 1002);
  const std::vector<Case> cases = {
      {"an unreadable MEMatte frame", [&] { std::ofstream(garbage) << "not a picture"; }, {1001, 1002, 1003},
       "Unreadable brush alpha: " + garbage.string(), {RAW, OLD, OLD}},
      {"a disk without a MEMatte frame", [] {}, {1001, 1009},
       "'No MEMatte frame 1009 in " + mematte_.string() + "'", {RAW, OLD, OLD}},
      {"a copy that cannot be published",
       [&] {
         stdfs::remove(path(smoothed_, 1002));
         stdfs::create_directories(path(smoothed_, 1002) / "x");
       },
       {1001, 1002, 1003}, "Could not publish brush frame 1002", {RAW, -1, OLD}},
      {"a newer stroke before the first frame", [&] { history_.begin("shot/layer_1"); }, {1001, 1002},
       "A newer stroke of shot/layer_1 overtook this one", {OLD, OLD, OLD}},
  };
  publish_mix(2, smoothed_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (long long disk = 1001; disk <= 1003; ++disk) {
      stdfs::remove_all(path(smoothed_, disk));
      write(smoothed_, disk, OLD);
      write(mematte_, disk, RAW);
    }
    ProgressContext ctx({.clip_name = "clip"});
    const auto lease = history_.begin("shot/layer_1");
    ctx.set_edit_lease(lease);
    c.arrange();
    try {
      jobs_._publish_brush_frame(clip_, layer_, c.disks, ctx, lease);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    if (c.name.starts_with("a copy")) stdfs::remove_all(path(smoothed_, 1002));
    EXPECT_EQ(copies(), c.copies);
    EXPECT_TRUE(r_frames().empty());
  }
}

// The id of the calling thread, and whether that thread is asleep on a lock.
long long thread_id() { return static_cast<long long>(::syscall(SYS_gettid)); }
bool waits_on_a_lock(long long tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  wchan >> where;
  return where.starts_with("futex");
}

TEST_F(BrushFrames, ANewerStrokeStopsItBetweenFrames) {
  publish_mix(2, smoothed_);
  // The stroke is checked against the context's lease; its frames are
  // published under another lease's guard, held here so that the newer stroke
  // comes while the first frame waits to be published.
  EditHistory publications;
  const auto publication = publications.begin("shot/layer_1");
  ProgressContext ctx({.clip_name = "clip"});
  ctx.set_trimap_brush_params(Json::object());
  ctx.set_edit_lease(history_.begin("shot/layer_1"));

  std::unique_lock<std::mutex> held = publication->publishing();
  std::atomic<long long> job_thread{0};
  std::exception_ptr failure;
  std::thread job([&] {
    job_thread = thread_id();
    try {
      jobs_._publish_brush_frame(clip_, layer_, {1001, 1002, 1003}, ctx, publication);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  const auto checks = [&] {
    long long count = 0;
    for (const auto& call : ctx.recorded()) count += call.operation == "check_cancel";
    return count;
  };
  // The start's check and the first frame's have passed; the job then waits for the guard.
  while (checks() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!waits_on_a_lock(job_thread)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  history_.begin("shot/layer_1");
  held.unlock();
  job.join();

  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), app::SupersededEdit);
  EXPECT_EQ(copies(), (std::vector<int>{RAW, OLD, OLD}));
  EXPECT_TRUE(r_frames().empty());
}

TEST_F(BrushFrames, RBehindSmoothingFollowsExactlyTheTargetsWithPlates) {
  ProgressContext ctx({.clip_name = "clip"});
  const auto lease = history_.begin("shot/layer_1");
  // No published mix: nothing to follow.
  EXPECT_EQ(jobs_._r_behind_smoothing(clip_, session_, layer_, 1, std::vector<long long>{1002}, ctx, lease),
            nullptr);
  publish_mix(1, smoothed_);
  struct Case {
    Json radius;
    std::optional<std::vector<long long>> disks;
    std::optional<std::vector<long long>> only;  // none: no follower
  };
  const std::vector<Case> cases = {
      {0, std::vector<long long>{1002}, std::nullopt},                     // no smoothing
      {1, std::vector<long long>{2001}, std::nullopt},                     // no target
      {1, std::vector<long long>{1005}, std::nullopt},                     // targets 1004, 1005 have no plate
      {1, std::vector<long long>{1002}, std::vector<long long>{1001, 1002}},  // 1003 has no plate
      {"2", std::nullopt, std::vector<long long>{1001, 1002}},              // another radius: every frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius.dump());
    const auto follower = jobs_._r_behind_smoothing(clip_, session_, layer_, c.radius, c.disks, ctx, lease);
    ASSERT_EQ(follower != nullptr, c.only.has_value());
    if (!follower) continue;
    const auto& settings = follower->settings();
    EXPECT_EQ(settings.only, c.only);
    EXPECT_EQ(settings.matte_mode, "continue");
    EXPECT_EQ(settings.ctx, &ctx);
    EXPECT_EQ(settings.lease, lease);
    EXPECT_EQ(settings.carry, app::matte_review::strands_mix::layer_mix(clip_.root_path, layer_.object_id));
    EXPECT_EQ(settings.hand_dir, smoothed_);
  }

  // The follower makes R from the smoothed frames the smoothing hands it.
  write(smoothed_, 1001, RAW);
  write(smoothed_, 1002, RAW);
  auto follower = jobs_._r_behind_smoothing(clip_, session_, layer_, 1, std::vector<long long>{1002}, ctx, lease);
  ASSERT_NE(follower, nullptr);
  follower->begin();
  follower->frames_done({1001, 1002});
  EXPECT_EQ(follower->finish(), 2);
  EXPECT_EQ(r_frames(), (std::vector<long long>{1001, 1002}));
}

}  // namespace
}  // namespace twk::matte_jobs
