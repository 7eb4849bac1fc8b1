/*
 * Checks how the three matting entry points turn a call's keyword arguments into option structs.
 * One table per struct gives each option's default, a value to pass and the value expected back,
 * and some rows add a value of the wrong kind with the refusal it must raise. A last test covers
 * the refusals that depend on the call itself: None where an option takes none, and names the call
 * does not know. The texts are compared word for word, so a change of wording in the shared option
 * reader shows up here.
 */
#include <gtest/gtest.h>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "tests/support/option_cases.hpp"

namespace twk::matte_jobs {
namespace {

using test_support::option_case;
using Ids = std::optional<std::vector<Json>>;
using Mode = std::optional<std::string>;

// The columns are the name, the member, the default, the value passed and the value expected, then
// optionally a refused value and its message.
TEST(MattingOptionsFromCall, EachMEMatteOptionKeepsItsDefaultReadsAGivenValueAndRefusesTheWrongKind) {
  using O = MEMatteRunOptions;
  // The trimap radii come back exactly as passed: the string "3" stays "3" and the number 4 stays
  // 4, so whoever uses them has to do the conversion.
  test_support::expect_option_cases<O>({
      option_case("model_variant", &O::model_variant, "classical-guided", "classical-info-flow", "classical-info-flow"),
      option_case("trimap_erode_px", &O::trimap_erode_px, 10, "3", "3"),
      option_case("trimap_dilate_px", &O::trimap_dilate_px, 10, 4, 4),
      option_case("max_internal_size", &O::max_internal_size, 0, 1024, 1024),
      option_case("mask_preprocess", &O::mask_preprocess, nullptr, {{"fill_holes", true}}, {{"fill_holes", true}}),
      option_case("highlight_rolloff", &O::highlight_rolloff, nullptr, 0.5, 0.5),
      option_case("matte_mode", &O::matte_mode, "continue", "regenerate", "regenerate", 1,
                  "'matte_mode' must be a string, not int"),
      option_case("adaptive_trimap", &O::adaptive_trimap, nullptr, "auto", "auto"),
  });
}

// These options convert while being read, unlike the radii of run_mematte: the string "5" becomes
// the number 5 for overlap.
TEST(MattingOptionsFromCall, EachEdgeLightOptionKeepsItsDefaultReadsAGivenValueAndRefusesTheWrongKind) {
  using O = EdgeLightRunOptions;
  // A fraction is cut rather than rounded, so 2.7 gives 2 for r_dilate. The two flags go by
  // truthiness, so 1 and "yes" both read as true. None is accepted for matte_mode and leaves it
  // without a value, although its default is "continue".
  test_support::expect_option_cases<O>({
      option_case("overlap", &O::overlap, 2, "5", 5, Json::array(), "'overlap' must be a number, not list"),
      option_case("mask_preprocess", &O::mask_preprocess, nullptr, {{"close", 2}}, {{"close", 2}}),
      option_case("highlight_rolloff", &O::highlight_rolloff, nullptr, true, true),
      option_case("selected_layer_ids", &O::selected_layer_ids, std::nullopt, {2, 5}, Ids({2, 5}), 2,
                  "'selected_layer_ids' must be a list, not int"),
      option_case("r_erode", &O::r_erode, 0, 3, 3),
      option_case("r_dilate", &O::r_dilate, 0, 2.7, 2),
      option_case("matte_mode", &O::matte_mode, "continue", nullptr, std::nullopt),
      option_case("adaptive_trimap", &O::adaptive_trimap, nullptr, false, false),
      option_case("lower_to_fit", &O::lower_to_fit, false, 1, true),
      option_case("memory_preflight", &O::memory_preflight, false, "yes", true),
  });
}

TEST(MattingOptionsFromCall, EachPerObjectMEMatteOptionKeepsItsDefaultReadsAGivenValueAndRefusesTheWrongKind) {
  using O = PerObjectMEMatteOptions;
  // Options that look like flags are not all converted: trimap_keep_base keeps "yes" and follow_r
  // keeps 1, while trimap_local_margin turns "12" into 12.0. The two id lists start out unset,
  // which differs from an empty list, and a lone string or bool is refused instead of being
  // wrapped in a list.
  test_support::expect_option_cases<O>({
      option_case("model_variant", &O::model_variant, "classical-guided", "classical-info-flow", "classical-info-flow"),
      option_case("trimap_erode_px", &O::trimap_erode_px, 10, 2, 2),
      option_case("trimap_dilate_px", &O::trimap_dilate_px, 10, 6, 6),
      option_case("max_internal_size", &O::max_internal_size, 0, 512, 512),
      option_case("mask_preprocess", &O::mask_preprocess, nullptr, {{"open", 1}}, {{"open", 1}}),
      option_case("highlight_rolloff", &O::highlight_rolloff, nullptr, 0.25, 0.25),
      option_case("selected_layer_ids", &O::selected_layer_ids, std::nullopt, {1}, Ids(std::vector<Json>{1}), "1",
                  "'selected_layer_ids' must be a list, not str"),
      option_case("matte_mode", &O::matte_mode, "continue", "regenerate", "regenerate"),
      option_case("adaptive_trimap", &O::adaptive_trimap, nullptr, "auto", "auto"),
      option_case("trimap_keep_base", &O::trimap_keep_base, false, "yes", "yes"),
      option_case("trimap_local_margin", &O::trimap_local_margin, std::nullopt, "12", 12.0, Json::array(),
                  "'trimap_local_margin' must be a number, not list"),
      option_case("follow_r", &O::follow_r, false, 1, 1),
      option_case("temporal_smoothing", &O::temporal_smoothing, 0, 2, 2),
      option_case("regenerate_only", &O::regenerate_only, std::nullopt, {5}, Ids(std::vector<Json>{5}), true,
                  "'regenerate_only' must be a list, not bool"),
  });
}

TEST(MattingOptionsFromCall, NoneIsRefusedWhereAnOptionTakesNoneAndAnUnknownNameIsRefusedNamingTheCall) {
  // Three of these names are valid for another of the calls, so the rows also prove that the
  // tables do not leak into one another.
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"run_per_object_edge_light(): 'overlap' may not be None",
       [] { EdgeLightRunOptions::from_call({{"overlap", nullptr}}); }},
      {"run_mematte() got an unexpected keyword argument 'selected_layer_ids'",
       [] { MEMatteRunOptions::from_call({{"selected_layer_ids", {1}}}); }},
      {"run_per_object_edge_light() got an unexpected keyword argument 'follow_r'",
       [] { EdgeLightRunOptions::from_call({{"follow_r", true}}); }},
      {"run_per_object_mematte() got an unexpected keyword argument 'overlap'",
       [] { PerObjectMEMatteOptions::from_call({{"overlap", 1}}); }},
  };
  for (const auto& [text, call] : refusals) {
    try {
      call();
      // Reached only when the call returned without throwing. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      // The whole message is compared, including the name of the call.
      EXPECT_EQ(e.what(), text);
    }
  }
}

}  // namespace
}  // namespace twk::matte_jobs
