#include <gtest/gtest.h>

#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_model_settings.hpp"
#include "core/errors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::app::cli {
namespace {

TEST(Sam3ModelSettings, NormalisesOnlyTheKnownParametersAndRefusesBadValues) {
  EXPECT_EQ(sam3_model_settings::normalize_model_parameters({{"cache", 3}}), Json::object());
  EXPECT_EQ(sam3_model_settings::normalize_model_parameters(
                {{"max_obj_ptrs_in_encoder", 4}, {"fill_hole_area", 8}, {"other", 1}}),
            (Json{{"fill_hole_area", 8}, {"max_obj_ptrs_in_encoder", 4}}));
  for (const Json& bad : {Json(-1), Json(1.5), Json("8"), Json(true)}) {
    EXPECT_THROW(sam3_model_settings::normalize_model_parameters({{"fill_hole_area", bad}}), ValueError)
        << bad.dump();
  }
}

TEST(Sam3ModelSettings, AppliesWhatTheTrackerHasAndReportsIt) {
  EXPECT_EQ(sam3_model_settings::apply_model_parameters(nullptr, {{"fill_hole_area", 8}}), Json::object());
  models::sam3::Sam3VideoPredictor predictor;
  predictor.model = twk_sam3_package()->build_sam3_predictor(std::nullopt, {{"device", "cpu"}})->model;
  EXPECT_EQ(sam3_model_settings::apply_model_parameters(&predictor, {{"fill_hole_area", 8}, {"nothing", 1}}),
            (Json{{"fill_hole_area", 8}}));
  EXPECT_EQ(predictor.model->settings["fill_hole_area"], 8);
  const Json baseline = sam3_model_settings::apply_video_runtime_profile(predictor);
  EXPECT_EQ(baseline["trim_past_non_cond_mem_for_eval"], false);
  EXPECT_EQ(baseline["fill_hole_area"], 8);
}

TEST(Sam3FrameFeed, ReleasesWhatItKeptOnce) {
  EXPECT_EQ(sam3_frame_feed::install()["installed"], true);
  EXPECT_TRUE(sam3_frame_feed::release().is_null());
  sam3_frame_feed::keep(3, 300);
  sam3_frame_feed::close_all();
  EXPECT_EQ(sam3_frame_feed::release(), (Json{{"frames", 3}, {"bytes", 300}}));
  EXPECT_TRUE(sam3_frame_feed::release().is_null());
}

}  // namespace
}  // namespace twk::app::cli
