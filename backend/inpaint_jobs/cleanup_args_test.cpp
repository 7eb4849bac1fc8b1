/*
 * Checks how a JSON object of named arguments becomes a CleanupArgs. The first test takes the
 * arguments one at a time through a shared helper, covering the default, a given value and, for
 * some, a value of the wrong kind. The second covers explicit nulls and an unknown name, comparing
 * the full error text, so a change of wording in the reader fails here too.
 */
#include <gtest/gtest.h>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "tests/support/option_cases.hpp"

namespace twk::inpaint_jobs {
namespace {

using test_support::option_case;
using Args = CleanupArgs;
using Ids = std::optional<std::vector<long long>>;

// A row gives the name, the field, the default, a passed value and the expected result; some add a
// wrong value and its error. Reading is lenient: "7" becomes 7, 4.9 is cut to 4, and "yes" counts
// as true.
TEST(CleanupArgsFromCall, EachArgumentKeepsItsDefaultReadsAGivenValueAndRefusesTheWrongKind) {
  test_support::expect_option_cases<Args>({
      option_case("layer_id", &Args::layer_id, std::nullopt, "7", 7, {1}, "'layer_id' must be a number, not list"),
      option_case("prompt", &Args::prompt, std::nullopt, "a street", "a street", 3,
                  "'prompt' must be a string, not int"),
      option_case("source_layer_ids", &Args::source_layer_ids, std::nullopt, {3, "4"}, Ids({3, 4}), "3",
                  "'source_layer_ids' must be a list, not str"),
      option_case("dilate_px", &Args::dilate_px, 0, 4.9, 4, Json::array(), "'dilate_px' must be a number, not list"),
      option_case("fps", &Args::fps, 0, 24, 24),
      option_case("gpu_memory_mode", &Args::gpu_memory_mode, "model_cpu_offload_and_qfloat8", "sequential",
                  "sequential", 1, "'gpu_memory_mode' must be a string, not int"),
      option_case("sample_size", &Args::sample_size, "384x672", "192x336", "192x336"),
      option_case("num_inference_steps", &Args::num_inference_steps, std::nullopt, 2, 2),
      option_case("guidance_scale", &Args::guidance_scale, 1.0, "2.5", 2.5, Json::object(),
                  "'guidance_scale' must be a number, not dict"),
      option_case("temporal_window_size", &Args::temporal_window_size, 85, 45, 45),
      option_case("max_video_length", &Args::max_video_length, 197, 101, 101),
      option_case("seed", &Args::seed, std::nullopt, 11, 11),
      option_case("crop_to_layer", &Args::crop_to_layer, true, 0, false),
      option_case("crop_padding_ratio", &Args::crop_padding_ratio, 0.15, 0.3, 0.3),
      option_case("feather_px", &Args::feather_px, 9, 3, 3),
      option_case("grow_edge_px", &Args::grow_edge_px, std::nullopt, 5, 5),
      option_case("fill_missing_masks", &Args::fill_missing_masks, false, "yes", true),
      option_case("dump_raw_levels", &Args::dump_raw_levels, false, true, true),
      option_case("enable_pass2", &Args::enable_pass2, false, 1, true),
      option_case("pass2_min_frames", &Args::pass2_min_frames, std::nullopt, 12, 12),
      option_case("pass2_guidance_scale", &Args::pass2_guidance_scale, 6.0, 4, 4.0),
      option_case("pass2_num_inference_steps", &Args::pass2_num_inference_steps, std::nullopt, 3, 3),
  });
}

TEST(CleanupArgsFromCall, NoneIsNoValueOnlyWhereTheArgumentTakesNoneAndAnUnknownNameIsRefused) {
  // A null is not the same as leaving the argument out: fps becomes empty although its default is
  // 0, and crop_to_layer becomes false although its default is true.
  const Args args = Args::from_call({{"fps", nullptr}, {"source_layer_ids", nullptr}, {"crop_to_layer", nullptr}});
  EXPECT_EQ(args.fps, std::nullopt);
  EXPECT_EQ(args.source_layer_ids, std::nullopt);
  EXPECT_FALSE(args.crop_to_layer);
  // These fields cannot be empty, so a null is an error and does not bring back the default. In
  // the last row layer_id is valid, so the unknown name alone causes the refusal.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"dilate_px", nullptr}}, "run_void_cleanup(): 'dilate_px' may not be None"},
      {{{"sample_size", nullptr}}, "run_void_cleanup(): 'sample_size' may not be None"},
      {{{"guidance_scale", nullptr}}, "run_void_cleanup(): 'guidance_scale' may not be None"},
      {{{"layer_id", 3}, {"strength", 2}}, "run_void_cleanup() got an unexpected keyword argument 'strength'"},
  };
  for (const auto& [kwargs, text] : refusals) {
    try {
      Args::from_call(kwargs);
      // Reached only if the call did not throw. It records the failure and lets the loop go on to
      // the remaining cases.
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

}  // namespace
}  // namespace twk::inpaint_jobs
