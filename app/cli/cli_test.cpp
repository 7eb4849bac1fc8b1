/*
 * Checks the helpers around the SAM3 video predictor: filtering and applying model parameters, the
 * totals of the frame feed, the planning of propagation directions and coverage, and the gate that
 * drops objects that are too small. The feed and the gate carry state from call to call, so the
 * order of the calls in their tests is part of what is checked.
 */
#include <gtest/gtest.h>

#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_model_settings.hpp"
#include "app/cli/sam3_propagation.hpp"
#include "app/cli/sam3_size_gate.hpp"
#include "core/errors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::app::cli {
namespace {

TEST(Sam3ModelSettings, NormalisesOnlyTheKnownParametersAndRefusesBadValues) {
  // An unknown name is dropped silently; only a bad value under a known name is an error.
  EXPECT_EQ(sam3_model_settings::normalize_model_parameters({{"cache", 3}}), Json::object());
  EXPECT_EQ(sam3_model_settings::normalize_model_parameters(
                {{"max_obj_ptrs_in_encoder", 4}, {"fill_hole_area", 8}, {"other", 1}}),
            (Json{{"fill_hole_area", 8}, {"max_obj_ptrs_in_encoder", 4}}));
  // A negative number, a fraction, a numeric string and a boolean are each refused, so nothing is
  // converted to an integer on the way.
  for (const Json& bad : {Json(-1), Json(1.5), Json("8"), Json(true)}) {
    EXPECT_THROW(sam3_model_settings::normalize_model_parameters({{"fill_hole_area", bad}}), ValueError)
        << bad.dump();
  }
}

TEST(Sam3ModelSettings, AppliesWhatTheTrackerHasAndReportsIt) {
  // Without a predictor nothing is applied, and the report is empty rather than an error.
  EXPECT_EQ(sam3_model_settings::apply_model_parameters(nullptr, {{"fill_hole_area", 8}}), Json::object());
  models::sam3::Sam3VideoPredictor predictor;
  predictor.model = twk_sam3_package()->build_sam3_predictor(std::nullopt, {{"device", "cpu"}})->model;
  EXPECT_EQ(sam3_model_settings::apply_model_parameters(&predictor, {{"fill_hole_area", 8}, {"nothing", 1}}),
            (Json{{"fill_hole_area", 8}}));
  EXPECT_EQ(predictor.model->settings["fill_hole_area"], 8);
  // The baseline shows 8, the value applied just above, so the profile has to be read after the
  // parameters are set.
  const Json baseline = sam3_model_settings::apply_video_runtime_profile(predictor);
  EXPECT_EQ(baseline["trim_past_non_cond_mem_for_eval"], false);
  EXPECT_EQ(baseline["fill_hole_area"], 8);
}

TEST(Sam3FrameFeed, ReleasesWhatItKeptOnce) {
  EXPECT_EQ(sam3_frame_feed::install()["installed"], true);
  EXPECT_TRUE(sam3_frame_feed::release().is_null());
  sam3_frame_feed::keep(3, 300);
  // Closing does not lose the totals: the release that follows still reports 3 frames and 300
  // bytes, and only that release empties them.
  sam3_frame_feed::close_all();
  EXPECT_EQ(sam3_frame_feed::release(), (Json{{"frames", 3}, {"bytes", 300}}));
  EXPECT_TRUE(sam3_frame_feed::release().is_null());
}

TEST(Sam3Propagation, DirectionsAndCoverageFollowTheSwitchesTheRangeAndTheAnchor) {
  using sam3_propagation::PlanArgs;
  struct Case {
    PlanArgs args;
    std::vector<std::string> directions;
    long long start, end, expected;
  };
  // Both ends of the coverage are included, so 5 to 23 makes 19 frames. An end of 40 is cut to the
  // last index, 23. Going forward only from 10 covers 10 to 23, going backward only covers 0 to
  // 10, and forward wins when both switches are set. An empty clip gives 0 to -1, which counts as
  // 0 frames.
  for (const Case& c : std::vector<Case>{
           {{.num_frames = 24}, {"forward", "backward"}, 0, 23, 24},
           {{.num_frames = 24, .start_frame = 5, .end_frame = 40, .start_frame_index = 10}, {"forward", "backward"}, 5, 23, 19},
           {{.num_frames = 24, .start_frame_index = 10, .forward_only = true}, {"forward"}, 10, 23, 14},
           {{.num_frames = 24, .start_frame_index = 10, .backward_only = true}, {"backward"}, 0, 10, 11},
           {{.num_frames = 24, .forward_only = true, .backward_only = true}, {"forward"}, 0, 23, 24},
           {{.num_frames = 0}, {"forward", "backward"}, 0, -1, 0},
       }) {
    const sam3_propagation::PropagationPlan plan = sam3_propagation::build_propagation_plan(c.args);
    EXPECT_EQ(plan.directions, c.directions);
    EXPECT_EQ(plan.coverage_start, c.start);
    EXPECT_EQ(plan.coverage_end, c.end);
    EXPECT_EQ(plan.expected_frame_count, c.expected);
  }
  const auto plan = sam3_propagation::build_propagation_plan({.num_frames = 24, .start_frame = 5, .end_frame = 9});
  // Of the frames given, 5, 6 and 9 lie within 5 to 9; 3 and 12 fall outside and are not counted.
  EXPECT_EQ(plan.validate_coverage({3, 5, 6, 9, 12}), 3);
}

TEST(Sam3SizeGate, KeepsAbsentWhatCoversTooFewPlatePixelsOnTheFramesTheWalkRead) {
  models::sam3::Sam3VideoModel model(models::sam3::Config{});
  const std::shared_ptr<sam3_size_gate::SizeGate> gate = sam3_size_gate::install(model);
  ASSERT_TRUE(model.presence_gate);
  auto watched = std::make_shared<models::sam3::TrackingState>();
  watched->obj_ids = {4};
  const models::sam3::TrackingState other;
  // The scale multiplies the pixel count before it is compared: on frame 2, 8 pixels count as 64
  // and stay, while 7 count as 56 and go.
  gate->set_frame_scale([](long long frame) { return frame == 2 ? 8.0 : 1.0; });
  gate->start_direction({watched});
  struct Case {
    const models::sam3::TrackingState* state;
    long long frame;
    double pixels;
    bool kept;
  };
  // `other` was not handed to start_direction, so even a single pixel passes there.
  for (const Case& c : std::vector<Case>{
           {watched.get(), 1, 64, true}, {watched.get(), 1, 63, false}, {watched.get(), 2, 8, true},
           {watched.get(), 2, 7, false}, {&other, 3, 1, true}, {watched.get(), 5, 1, false}}) {
    EXPECT_EQ(model.presence_gate(*c.state, 0, c.frame, c.pixels), c.kept) << c.frame << " " << c.pixels;
  }
  EXPECT_FALSE(gate->fired()) << "no frame read yet";
  // A refusal counts only once its frame is passed. Frame 5 was refused too but is never passed,
  // so it is missing from the lost frames below.
  gate->passed(1);
  gate->passed(2);
  EXPECT_TRUE(gate->fired());
  const auto id_of = [](const models::sam3::TrackingState& state, long long obj_idx) { return state.obj_ids.at(obj_idx); };
  // Object index 0 maps to id 4, and the offset 1000 turns frames 1 and 2 into 1001 and 1002.
  EXPECT_EQ(gate->lost_frames({watched}, id_of, 1000), (std::map<long long, std::vector<long long>>{{4, {1001, 1002}}}));
  gate->clear();
  EXPECT_FALSE(gate->fired());
}

}  // namespace
}  // namespace twk::app::cli
