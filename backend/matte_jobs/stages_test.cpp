// Stages after MEMatte: the published smoothing, the stage tail, R followed,
// carried and remade, the smoothing window and the checks that stop R work.

#include <gtest/gtest.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "app/clip/matte_review/paths.hpp"
#include "app/errors.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/layer_crop.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/json_state.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/trimap_brush_work.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::matte_jobs {
namespace {

using namespace detail;

// A clip whose layer 1 may have a review, and MEMatte and Edge Light frames
// 1001..1004 (MEMatte 0.4 everywhere, Edge Light 0.8) its mix is made from.
class Stages : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = &session_.create_layer("Hero");
    // Only the path is worked out here. The folder is left uncreated so that tests can start from
    // a layer without a review.
    review_ = dir_.path() / clip_layout::ClipLayout(dir_.path()).review_layer_dir(layer_->object_id);
    mematte_ = dir_.path() / "alpha" / "Soft" / "layer_1";
    edge_ = dir_.path() / "alpha" / "Edge" / "layer_1";
    for (const auto& [folder, value] : {std::pair{mematte_, 0.4}, std::pair{edge_, 0.8}}) {
      stdfs::create_directories(folder);
      for (long long disk = 1001; disk <= 1004; ++disk) {
        // The frames are 16-bit, so the shares are scaled by 65535: 0.4 is stored as 26214 and 0.8
        // as 52428.
        cv::imwrite((folder / app::names::seq_name(folder, disk, "png")).string(),
                    cv::Mat(8, 8, CV_16UC1, cv::Scalar(value * 65535)));
      }
    }
  }

  // The review's sidecar; `mix` names the sources of a published mix.
  void review(const Json& target, bool mix = true) {
    stdfs::create_directories(review_);
    Json sidecar = Json::object();
    if (!target.is_null()) sidecar["target"] = target;
    // One source is written relative to the clip root and the other as an absolute path, so a mix
    // made from this sidecar needs both forms to resolve.
    if (mix) sidecar["sources"] = {{"mematte", "alpha/Soft/layer_1"}, {"edge_light", edge_.string()}};
    app::json_state::write(review_ / app::matte_review::SIDECAR_NAME, sidecar);
  }

  // The disks from 1001 to 1004 that have a picture in the review's fix folder, ascending; a
  // missing folder gives an empty list.
  std::vector<long long> r_frames() const {
    std::vector<long long> out;
    for (long long disk = 1001; disk <= 1004; ++disk) {
      const stdfs::path fix = review_ / clip_layout::REVIEW_FIX;
      if (stdfs::exists(fix / app::names::seq_name(fix, disk, "png"))) out.push_back(disk);
    }
    return out;
  }

  long long statuses(const ProgressContext& ctx) const {
    long long count = 0;
    for (const auto& call : ctx.recorded()) {
      // The comparison adds 1 or 0. The operation is tested first, so the first argument is read
      // only for status calls.
      count += call.operation == "status" && call.args[0] == app::progress_texts::strands_of(layer_->name);
    }
    return count;
  }

  fs::TempDir dir_;
  SegSession session_;
  Layer* layer_ = nullptr;
  // This initializer reads `dir_`, so `dir_` has to stay declared above it: members are built in
  // declaration order.
  ClipEntry clip_{.name = "shot", .root_path = dir_.path().string()};
  stdfs::path review_, mematte_, edge_;
};

TEST_F(Stages, PublishedSmoothingIsTheReviewTargetsWholeNumber) {
  EXPECT_EQ(published_smoothing(clip_, *layer_), 0);  // no review folder
  stdfs::create_directories(review_);
  EXPECT_EQ(published_smoothing(clip_, *layer_), 0);  // no report
  review(nullptr);
  EXPECT_EQ(published_smoothing(clip_, *layer_), 0);  // no target
  // A whole number, a float and a numeric string must all read as 3, since the stored JSON type
  // may differ.
  for (const Json& stored : {Json(3), Json(3.0), Json("3")}) {
    review({{"temporal_smoothing", stored}});
    EXPECT_EQ(published_smoothing(clip_, *layer_), 3) << stored.dump();
  }
  // Text that is no number raises instead of counting as 0; the stage tail test below relies on
  // this same value to reach its fallback.
  review({{"temporal_smoothing", "x"}});
  EXPECT_THROW(published_smoothing(clip_, *layer_), ValueError);
}

TEST_F(Stages, OneStageTailWeighsSmoothingOnlyForAPublishedSmoothedLayer) {
  ProgressContext ctx;
  EXPECT_EQ(_one_stage_tail(clip_, *layer_, ctx), std::make_pair(0LL, MEMATTE_R_UNITS));
  review({{"temporal_smoothing", 2}});
  EXPECT_EQ(_one_stage_tail(clip_, *layer_, ctx), std::make_pair(MEMATTE_SMOOTH_UNITS, MEMATTE_REMAKE_R_UNITS));
  ProgressContext fast;
  // The review still publishes a smoothing of 2 here, so the zero smoothing units can only come
  // from the fast frame flag.
  fast.set_trimap_brush_params(Json{{std::string(app::trimap_brush_work::FAST_FRAME), true}});
  EXPECT_EQ(_one_stage_tail(clip_, *layer_, fast), std::make_pair(0LL, MEMATTE_R_UNITS));
  review({{"temporal_smoothing", "x"}});  // a review that cannot be read counts as none
  EXPECT_EQ(_one_stage_tail(clip_, *layer_, ctx), std::make_pair(0LL, MEMATTE_R_UNITS));
}

TEST_F(Stages, RemakeRWritesTheGivenFramesAndReportsEach) {
  ProgressContext ctx;
  // Cancelling first shows the order inside the remake: an empty list returns 0 before the stop
  // check, while a single disk reaches it and throws.
  ctx.cancel();
  EXPECT_EQ(_remake_r(clip_, *layer_, {}, ctx, nullptr), 0);  // no stop check, no status
  EXPECT_EQ(statuses(ctx), 0);
  EXPECT_THROW(_remake_r(clip_, *layer_, {1002}, ctx, nullptr), app::JobCancelledError);

  ProgressContext job;
  EXPECT_EQ(_remake_r(clip_, *layer_, {1002}, job, nullptr), 0);  // no published mix
  review({{"temporal_smoothing", 0}});
  std::vector<std::pair<long long, long long>> seen;
  // Disk 1003 is left out on purpose: the counts must run over the three given disks, and the
  // folder must show the gap.
  EXPECT_EQ(_remake_r(clip_, *layer_, {1001, 1002, 1004}, job, nullptr,
                      [&](long long done, long long total) { seen.emplace_back(done, total); }),
            3);
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(r_frames(), (std::vector<long long>{1001, 1002, 1004}));
  // Both calls on `job` with disks show the status, including the earlier one that found no mix
  // and returned 0.
  EXPECT_EQ(statuses(job), 2);
  // R mixes in Edge Light where MEMatte is not solid.
  const stdfs::path fix = review_ / clip_layout::REVIEW_FIX;
  const auto r = app::frame_io::read_mask_frame(fix / app::names::seq_name(fix, 1001, "png"));
  ASSERT_TRUE(r);
  // MEMatte alone is 0.4 everywhere, so a value above 0.45 can only come from the 0.8 Edge Light
  // being mixed in.
  EXPECT_GT(r->at<float>(4, 4), 0.45F);
}

TEST_F(Stages, CarryOnlyForAPublishedMixWithoutSmoothingOutsideTheBrush) {
  ProgressContext ctx;
  // The carry reads a folder of its own, apart from the layer's published MEMatte folder, so the
  // `mematte_dir()` check below can tell which of the two is used.
  const stdfs::path run = dir_.path() / "run";
  stdfs::create_directories(run);
  for (long long disk = 1001; disk <= 1004; ++disk) {
    stdfs::copy_file(mematte_ / app::names::seq_name(mematte_, disk, "png"),
                     run / app::names::seq_name(run, disk, "png"));
  }
  EXPECT_EQ(_carry_r_for(clip_, session_, *layer_, ctx, nullptr, {1003}, run), nullptr);  // no mix
  review({{"temporal_smoothing", 0}});
  // From here the mix exists and the smoothing is 0, so this none is due to the empty disk list
  // alone, and the next one to the fast frame flag alone.
  EXPECT_EQ(_carry_r_for(clip_, session_, *layer_, ctx, nullptr, {}, run), nullptr);
  ProgressContext fast;
  fast.set_trimap_brush_params(Json{{std::string(app::trimap_brush_work::FAST_FRAME), 1}});
  EXPECT_EQ(_carry_r_for(clip_, session_, *layer_, fast, nullptr, {1003}, run), nullptr);

  std::unique_ptr<FollowR> carry = _carry_r_for(clip_, session_, *layer_, ctx, nullptr, {1003, 1004}, run);
  ASSERT_NE(carry, nullptr);
  EXPECT_EQ(carry->settings().matte_mode, "continue");
  EXPECT_EQ(carry->settings().only, (std::vector<long long>{1003, 1004}));
  EXPECT_EQ(carry->mematte_dir(), run);
  carry->begin();
  EXPECT_FALSE(carry->refusal());
  // Two frames are made although the run folder holds four, because `only` limits the carry to the
  // disks given.
  EXPECT_EQ(carry->finish(), 2);
  EXPECT_EQ(r_frames(), (std::vector<long long>{1003, 1004}));

  // The sidecar still names its mix sources, so the smoothing is the only thing that changed and
  // the only reason for none.
  review({{"temporal_smoothing", 2}});  // a smoothed layer gets its R behind the smoothing
  EXPECT_EQ(_carry_r_for(clip_, session_, *layer_, ctx, nullptr, {1003}, run), nullptr);
}

TEST_F(Stages, FinishFollowSkipsARefusingFollowerWithOneLine) {
  ProgressContext ctx;
  // No review exists yet, which makes the follower refuse; the expected range 1002 to 1003 matters
  // only for the second pass below.
  std::unique_ptr<FollowR> follower =
      _follow_r_for(clip_, session_, *layer_, "regenerate", ctx, {.expected = std::pair{1002LL, 1003LL}});
  EXPECT_EQ(follower->settings().matte_mode, "regenerate");
  EXPECT_EQ(follower->settings().ctx, &ctx);
  {
    // The capture lives in its own block, so it holds the lines of the refused pass only and must
    // find exactly one.
    log::Capture log;
    _finish_follow(*follower, *layer_, ctx);
    EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{
                                        "R behind MEMatte: layer 1 skipped: the layer has no published strands mix"}));
  }
  EXPECT_EQ(statuses(ctx), 0);
  EXPECT_TRUE(r_frames().empty());

  review({{"temporal_smoothing", 0}});
  std::vector<std::pair<long long, long long>> seen;
  // The same follower is used again: its `begin()` looks at the layer afresh and now finds the
  // mix, so the earlier refusal does not stick.
  _finish_follow(*follower, *layer_, ctx, [&](long long done, long long total) { seen.emplace_back(done, total); });
  EXPECT_EQ(statuses(ctx), 1);
  EXPECT_EQ(r_frames(), (std::vector<long long>{1002, 1003}));  // the expected range
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{1, 2}, {2, 2}}));
}

TEST_F(Stages, SmoothingWindowAsksForTheWindowsWidthFirst) {
  // The boxes are fractions, at most 0.75 on either axis. Of the width that is 1440, between the
  // two limits checked below; with the sizes swapped it would be 810, under 1080.
  layer_->crop_boxes = {{0, {0.25, 0.5, 0.5, 0.75}}, {3, {0.5, 0.25, 0.75, 0.5}}};
  const auto windows = app::layer_crop::windows_for_layer(layer_->crop_boxes, 1920, 1080);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(_smoothing_window(*layer_, {1080, 1920}), app::temporal_smoothing::window_of(windows, {1080, 1920}));
  const std::optional<Box> window = _smoothing_window(*layer_, {1080, 1920});
  ASSERT_TRUE(window);
  EXPECT_LT((*window)[2], 1920);
  EXPECT_GT((*window)[2], 1080);  // x reaches past the plate's height: width came first
  // Without crop boxes there is no window, which stands for the whole plate.
  layer_->crop_boxes.clear();
  EXPECT_FALSE(_smoothing_window(*layer_, {1080, 1920}));
}

TEST(StagesAfterMEMatte, FastFrameOnlyForATrueFastFrameParameter) {
  const std::string fast(app::trimap_brush_work::FAST_FRAME);
  struct Case {
    std::optional<Json> params;
    bool fast;
  };
  // The cases cover each way to be false (no parameters, JSON null, no such key, a false or zero
  // value) and two true forms, a boolean and a 1.
  const std::vector<Case> cases = {
      {std::nullopt, false},   {Json(nullptr), false},   {Json::object(), false},
      {Json{{fast, false}}, false}, {Json{{fast, 0}}, false}, {Json{{fast, true}}, true},
      {Json{{fast, 1}}, true},
  };
  for (const Case& c : cases) {
    ProgressContext ctx;
    ctx.set_trimap_brush_params(c.params);
    EXPECT_EQ(_fast_frame(ctx), c.fast) << (c.params ? c.params->dump() : "absent");
  }
}

TEST(StagesAfterMEMatte, RCheckAsksTheBrushWorkWhenTheContextHasBrushParameters) {
  fs::TempDir dir;
  const stdfs::path cancel = dir.path() / "cancel";
  // The file exists from the start, yet the first check passes: it is looked at only once the
  // brush parameters name it.
  std::ofstream(cancel) << "stop";
  ProgressContext ctx({.clip_name = "shot"});
  // One check serves the whole test while the context changes under it, which proves that it reads
  // the parameters at each call.
  const RCheck check = _r_check(ctx);
  check(1001);  // no brush parameters: the job's own stop, not raised
  ctx.set_trimap_brush_params(Json{{"cancel_file", cancel.string()}});
  EXPECT_THROW(check(1001), app::JobCancelledError);  // the brush's cancel file
  // An empty object still takes the brush's path, but it names no cancel file, so the file on disk
  // no longer stops the work.
  ctx.set_trimap_brush_params(Json::object());
  check(1001);
  // The parameters are cleared before cancelling, so the throw below comes through the job's own
  // stop.
  ctx.set_trimap_brush_params(std::nullopt);
  ctx.cancel();
  EXPECT_THROW(check(1001), app::JobCancelledError);
}

}  // namespace
}  // namespace twk::matte_jobs
