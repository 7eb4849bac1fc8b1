// The per-object trimap run's look ahead (each layer's masks read, summarised
// and planned into the frames to compute) and its progress plan over the
// recorded bar calls.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/names.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "backend/matte_jobs/trimap_run.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::matte_jobs {
namespace {

using namespace detail;

// Eight input frames "plate_1001.png".. and a layer whose masks are written
// per test into its mask folder.
class Analysis : public ::testing::Test {
 protected:
  // Builds one layer over eight inputs without writing a mask. Position i stands for disk number
  // 1001 + i throughout, so position 2 is plate_1003.png. The folder name layer_1 fits because the
  // session's first layer gets the id 1.
  void SetUp() override {
    layer_ = &session_.create_layer("Hero");
    masks_ = dir_.path() / "masks" / "layer_1";
    stdfs::create_directories(masks_);
    run_.clip = ClipEntry{.name = "shot", .root_path = dir_.path().string()};
    run_.session = &session_;
    run_.ctx = &ctx_;
    run_.h_img = 16;
    run_.w_img = 24;
    run_.alpha_server = dir_.path() / "alpha" / "Soft";
    run_.engine = "mematte";
    for (int i = 0; i < 8; ++i) run_.input_names.push_back(fmt::format("plate_{}.png", 1001 + i));
    cand_.layer = layer_;
    cand_.object_id = layer_->object_id;
    cand_.name = layer_->name;
    cand_.mask_dir = masks_;
    cand_.mask_age_dir = masks_;
    cand_.alpha_dir = run_.alpha_server / "layer_1";
    // Only the paths are filled in; a position without a written file is what the tests use as a
    // missing mask.
    for (int i = 0; i < 8; ++i) cand_.paths.push_back(masks_ / app::names::seq_name(masks_, 1001 + i, "png"));
  }

  // A mask of `value` everywhere at position `i`.
  void mask(int i, int value) {
    // One value over the whole picture means that the cut at 10 alone decides whether the frame
    // counts as empty.
    cv::imwrite(cand_.paths[static_cast<std::size_t>(i)].string(), cv::Mat(16, 24, CV_8UC1, cv::Scalar(value)));
  }
  std::optional<TrimapAnalysis> analyse() {
    // The stop function does nothing here, so only the context or the gate can end this analysis.
    return run_._analyse(cand_, [] {});
  }

  fs::TempDir dir_;
  SegSession session_;
  Layer* layer_ = nullptr;
  ProgressContext ctx_{{.clip_name = "shot"}};
  stdfs::path masks_;
  TrimapRun run_;
  TrimapCandidate cand_;
};

TEST_F(Analysis, TheReaderCutsAtTenAndMissesQuietly) {
  const stdfs::path file = dir_.path() / "m.png";
  cv::Mat values(1, 3, CV_8UC1);
  // 10 and 11 sit on either side of the cut. PNG is lossless, so the exact values survive being
  // written and read back.
  values.at<std::uint8_t>(0, 0) = 10;
  values.at<std::uint8_t>(0, 1) = 11;
  values.at<std::uint8_t>(0, 2) = 200;
  cv::imwrite(file.string(), values);
  const std::optional<cv::Mat> read = TrimapRun::_read(0, file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(read->at<std::uint8_t>(0, 1), 255);
  EXPECT_EQ(read->at<std::uint8_t>(0, 2), 255);
  EXPECT_FALSE(TrimapRun::_read(0, dir_.path() / "missing.png"));
  fs::write_atomic(dir_.path() / "bad.png", "not a picture");
  // A file that exists but cannot be decoded gives no mask, the same as a missing one, and does
  // not throw.
  EXPECT_FALSE(TrimapRun::_read(0, dir_.path() / "bad.png"));
}

TEST_F(Analysis, AnEmptyLayerIsNoneAndEverythingLiesBeyond) {
  EXPECT_FALSE(analyse());  // no mask file at all
  // The list of frames beyond coverage is filled even though no plan comes back.
  EXPECT_EQ(cand_.beyond, run_.input_names);
  mask(3, 10);  // present but below the cut
  EXPECT_FALSE(analyse());

  // A keyer's black frames still count where it left a file.
  run_.keyed_masks.emplace(layer_->object_id, masks_);
  // Both files are black after the cut, position 3 with 10 and position 5 with 0, so their
  // presence alone makes the coverage run from 3 to 5.
  mask(5, 0);
  const auto keyed = analyse();
  ASSERT_TRUE(keyed);
  EXPECT_EQ(std::pair(keyed->first, keyed->last), std::pair(3LL, 5LL));
  // A frame between them without a mask is computed no more than those
  // outside them, and goes with them.
  EXPECT_EQ(keyed->todo, (std::vector<long long>{3, 5}));
  // Five of these lie outside positions 3 to 5; plate_1005.png is position 4, inside the range but
  // without a mask file.
  EXPECT_EQ(cand_.beyond, (std::vector<std::string>{"plate_1001.png", "plate_1002.png", "plate_1003.png",
                                                    "plate_1005.png", "plate_1007.png", "plate_1008.png"}));
  // The mask names stay aligned with the input positions, so a missing file leaves an empty entry
  // instead of closing the gap.
  EXPECT_EQ(keyed->mask_names[4], std::nullopt);
  EXPECT_EQ(keyed->mask_names[5], app::names::seq_name(masks_, 1006, "png"));
}

TEST_F(Analysis, TheFramesToComputeByModeRecordsAndFilter) {
  // The masks cover positions 2 to 6, five frames, which is the span each case below is measured
  // against.
  for (int i = 2; i <= 6; ++i) mask(i, 255);
  // An earlier result of frames 1003..1005 in the clip's own alpha folder.
  const stdfs::path server = run_.alpha_server / "layer_1";
  stdfs::create_directories(server);
  for (int disk = 1003; disk <= 1005; ++disk) {
    // The pictures are all black, and the continue case still expects these frames to be kept.
    cv::imwrite((server / app::names::seq_name(server, disk, "png")).string(), cv::Mat::zeros(16, 24, CV_16UC1));
  }
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    std::optional<std::vector<Json>> only;
    std::vector<long long> todo;
  };
  // The results at positions 2 to 4 leave 5 and 6 for continue, while regenerate ignores them. Of
  // the indices 1, 4 and 7 only 4 lies within the coverage, so the filter cannot widen the plan.
  // An empty list differs from no list: it plans nothing.
  const std::vector<Case> cases = {
      {"regenerate plans the whole coverage", "regenerate", std::nullopt, {2, 3, 4, 5, 6}},
      {"continue keeps what stands", "continue", std::nullopt, {5, 6}},
      {"regenerate confined to indices", "regenerate", std::vector<Json>{1, 4, 7}, {4}},
      {"an empty confinement keeps nothing", "regenerate", std::vector<Json>{}, {}},
  };
  for (const Case& c : cases) {
    // The cases share one run, so both settings are written each time and nothing carries over
    // from the case before.
    run_.matte_mode = c.mode;
    run_.regenerate_only = c.only;
    // A fresh capture for each case keeps the log lines of earlier cases out of the check.
    log::Capture log(spdlog::level::info);
    const auto found = analyse();
    ASSERT_TRUE(found) << c.name;
    // The coverage comes from the masks alone, so it stays at 2 to 6 whatever the mode or filter
    // leaves to compute.
    EXPECT_EQ(std::pair(found->first, found->last), std::pair(2LL, 6LL)) << c.name;
    EXPECT_EQ(found->todo, c.todo) << c.name;
    // The summary spans all eight inputs, not just the covered five.
    EXPECT_EQ(found->summary.size(), 8u) << c.name;
    const auto lines = log.messages("INFO");
    const bool told = std::any_of(lines.begin(), lines.end(), [this](const std::string& line) {
      return line.starts_with("Object 1 (" + layer_->name + ") continue: ");
    });
    // The line is expected exactly when fewer than the five covered frames are planned, so a
    // confined regenerate logs it too.
    EXPECT_EQ(told, c.todo.size() < 5) << c.name;
  }
  // Keeping the trimap base without a local margin checks nothing.
  run_.matte_mode = "regenerate";
  // The last case left an empty filter behind, which would bring the plan below to 0 frames
  // instead of 5.
  run_.regenerate_only.reset();
  run_.keep_trimap_base = true;
  EXPECT_EQ(analyse()->todo.size(), 5u);
  // The count stays unset, not zero, because the comparison never ran.
  EXPECT_FALSE(cand_.unchanged);
}

TEST_F(Analysis, AStoppedJobOrAClosedGateEndsTheAnalysis) {
  for (int i = 0; i < 8; ++i) mask(i, 255);
  // The cancel stays in force for the rest of the test, so the two checks after the first also
  // show which stop wins over it.
  ctx_.cancel();
  EXPECT_THROW(analyse(), app::JobCancelledError);
  TrimapRun closed = run_;
  // The copied run gets a gate of its own, so closing it does not close the one run_ uses.
  closed.gate = std::make_shared<RunGate>();
  closed.gate->close();
  // The context is already cancelled, yet the closed gate's exception comes out: the gate refuses
  // before the cancel check inside it can run.
  EXPECT_THROW(closed._analyse(cand_, [] {}), LookaheadStopped);
  // The caller's stop is asked before the cancel check, so its exception wins over the cancelled
  // context.
  EXPECT_THROW(run_._analyse(cand_, [] { throw LookaheadStopped(); }), LookaheadStopped);
}

// ---- The progress plan

// The bar calls the context recorded, without the bar's opening.
std::vector<app::progress_context::Call> bar_calls(const ProgressContext& ctx) {
  std::vector<app::progress_context::Call> out;
  // The opening is recorded as plain "bar", without the dot, so the prefix leaves it out.
  for (const auto& call : ctx.recorded()) {
    if (call.operation.starts_with("bar.")) out.push_back(call);
  }
  return out;
}

TEST(TrimapProgressPlan, WeightsTotalsAndPlans) {
  struct Case {
    long long stages;
    std::pair<long long, long long> tail;
    long long weight;
  };
  // One stage: 10 + 1 + the tail; three stages: one unit per stage.
  for (const Case& c : std::vector<Case>{{1, {0, 1}, 12}, {1, {10, 5}, 26}, {3, {10, 5}, 3}}) {
    ProgressContext ctx;
    TrimapProgress plan(ctx, c.stages, {4, 40, 0}, {c.tail, c.tail, c.tail});
    EXPECT_EQ(plan.weight(0), c.weight);
    EXPECT_EQ(plan.frame_units(), c.stages > 1 ? 1 : 10);
    ASSERT_EQ(ctx.recorded().at(0).operation, "bar");
    // The three layers hold 4 + 40 + 0 = 44 frames, so a weight of 12 opens the bar at 528 units.
    EXPECT_EQ(ctx.recorded().at(0).args, Json::array({44.0 * static_cast<double>(c.weight)}));
    EXPECT_EQ(ctx.recorded().at(0).kwargs["frame_total"], 44);
    plan._plan(1, 0, 80);  // a covered layer keeps its later stages
    plan._plan(2, 0, 0);
    const auto calls = bar_calls(ctx);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].operation, "bar.set_total");
    // Only the second call is checked, as it reflects both changes. The first layer keeps its 4
    // frames, so a weight of 12 gives 48 + 80 = 128 units.
    EXPECT_EQ(calls[1].args, Json::array({4.0 * static_cast<double>(c.weight) + 80}));
    EXPECT_EQ(calls[1].kwargs["frame_total"], 4);
  }
}

TEST(TrimapProgressPlan, StageRelaysAndBarRelaysPlaceTheirSpan) {
  ProgressContext ctx;
  TrimapProgress plan(ctx, 1, {3}, {{0, 1}});
  // Three frames at stage 2 start at 2 * 3 = 6 units, and the third argument falls back to an
  // offset of 0.
  plan._stage_progress(3, 2)(1, 3);
  plan._stage_progress(4, 1, -4)(2, 4);
  // A layer without frames still reports, with a span of 0 and 0 of 0 done, and nothing divides by
  // zero on the way to the recorded call.
  plan._stage_progress(0, 1, 0)(0, 0);
  // Added after the stage relays, and only the bar relay below passes the number on as its current
  // frame.
  plan.add_frames_behind(7);
  plan.relay(44, 4)(1, 4);
  const auto calls = bar_calls(ctx);
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_EQ(call.operation, "bar.set_in_section_fraction");
  EXPECT_EQ(calls[0].args, Json::array({1.0, 3.0}));
  EXPECT_EQ(calls[0].kwargs["offset"], 6.0);
  EXPECT_EQ(calls[0].kwargs["span"], 3.0);
  // Accepts a key that is absent as well as one that is null; either way the stage relay gave no
  // frame count.
  EXPECT_FALSE(calls[0].kwargs.contains("frame_current") && !calls[0].kwargs["frame_current"].is_null());
  EXPECT_EQ(calls[1].kwargs["offset"], 0.0);  // stage 1 of a covered layer starts the section
  EXPECT_EQ(calls[1].kwargs["span"], 4.0);
  EXPECT_EQ(calls[2].kwargs["span"], 0.0);
  EXPECT_EQ(calls[3].kwargs["offset"], 44.0);
  EXPECT_EQ(calls[3].kwargs["frame_current"], 7);
}

TEST(TrimapProgressPlan, TheHostProgressTicksAndHandsEachFrameOnce) {
  ProgressContext ctx;
  TrimapProgress plan(ctx, 1, {4}, {{0, 1}});
  plan.add_frames_behind(5);
  // The four indices match the four names below by position, so one count moves the marks and the
  // streamed frames together.
  PassMarks marks(ctx, 1, Json::array({2, 3, 4, 5}));
  std::vector<std::vector<long long>> handed;
  const auto progress = plan._progress({"plate_1003.png", "plate_1004.png", "noname.png", "plate_1006.png"}, &marks,
                                       [&handed](const std::vector<long long>& disks) { handed.push_back(disks); });
  // Hands out the first three names as 1003 and 1004; noname.png has no number and is skipped, but
  // it still counts as handed.
  progress(3, 4);
  progress(3, 4);  // the same count hands nothing new
  // A count that goes back hands nothing out and does not rewind the counter, so the next call
  // brings only 1006.
  progress(1, 4);
  progress(4, 4);
  EXPECT_EQ(handed, (std::vector<std::vector<long long>>{{1003, 1004}, {1006}}));
  EXPECT_EQ(marks._done(), 4);
  const auto calls = bar_calls(ctx);
  // The bar follows each of the four calls, including the repeated and the lower count; only the
  // hand-out and the marks ignore those.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].operation, "bar.set_in_section");
  // Three frames at 10 units each give 30, and the 5 frames behind make the current frame 8.
  EXPECT_EQ(calls[0].args, Json::array({30.0}));
  EXPECT_EQ(calls[0].kwargs["frame_current"], 8);
  EXPECT_EQ(calls[3].args, Json::array({40.0}));

  // Not streamed: the bar and the marks only.
  const auto plain = plan._progress({"plate_1003.png"}, nullptr, {});
  // Neither marks nor a receiver are given, so this also checks that both may be left out.
  plain(1, 1);
  EXPECT_EQ(bar_calls(ctx).size(), 5u);
}

}  // namespace
}  // namespace twk::matte_jobs
