// MEMatte run arguments: the five keys, their defaults and conversions.

#include <gtest/gtest.h>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "models/mematte/registry.hpp"
#include "core/errors.hpp"

namespace twk::matte_jobs {
namespace {

namespace registry = models::mematte;

// Compared as text, so it fixes the order of the keys as well as their names.
const std::string FIVE = R"(["model_variant","trimap_erode_px","trimap_dilate_px","max_internal_size","adaptive_trimap"])";

// Lists the keys in the order the map walks them and leaves the values out.
std::string keys_text(const Json& map) {
  Json keys = Json::array();
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys.dump();
}

TEST(MEMatteRunArguments, DefaultsApplyOnlyToMissingKeys) {
  const Json defaults = mematte_run_arguments(Json::object());
  EXPECT_EQ(keys_text(defaults), FIVE);
  // The expected values come from the registry, so changing a default there does not break this
  // test.
  EXPECT_EQ(defaults["model_variant"], registry::normalize_variant(nullptr));
  EXPECT_EQ(defaults["trimap_erode_px"], registry::DEFAULT_ERODE_PX);
  EXPECT_EQ(defaults["trimap_dilate_px"], registry::DEFAULT_DILATE_PX);
  EXPECT_EQ(defaults["max_internal_size"], 0);
  EXPECT_TRUE(defaults["adaptive_trimap"].is_null());

  // A null variant or adaptive trimap is a missing one; other keys are ignored.
  EXPECT_EQ(mematte_run_arguments({{"model_variant", nullptr}, {"adaptive_trimap", nullptr}, {"extra", 1}}),
            defaults);
  // The caller gives the adaptive trimap first, yet the result has the usual order: it comes from
  // the engine map and not from the input. An upper-case variant name is accepted.
  EXPECT_EQ(keys_text(mematte_run_arguments({{"adaptive_trimap", 1}, {"model_variant", "CLASSICAL-INFOFLOW"}})),
            FIVE);
}

TEST(MEMatteRunArguments, WholeNumbersConvertAsTheApplicationDoes) {
  struct Case {
    Json value;
    long long expected;
  };
  // Fractions are cut towards zero, so -2.5 gives -2 where rounding down would give -3. Text may
  // have spaces round it, and true counts as 1.
  for (const Case& c : std::vector<Case>{{7.9, 7}, {-2.5, -2}, {"12", 12}, {" 12 ", 12}, {true, 1}, {3, 3}}) {
    for (const char* key : {"trimap_erode_px", "trimap_dilate_px", "max_internal_size"}) {
      EXPECT_EQ(mematte_run_arguments({{key, c.value}})[key], c.expected) << key << " " << c.value;
    }
  }
  // A fraction is accepted as a number but not as text. A null is a present value for the
  // whole-number keys, so it raises instead of taking the default.
  EXPECT_THROW(mematte_run_arguments({{"trimap_erode_px", "12.5"}}), ValueError);
  EXPECT_THROW(mematte_run_arguments({{"max_internal_size", nullptr}}), TypeError);
  EXPECT_THROW(mematte_run_arguments({{"trimap_dilate_px", Json::array()}}), TypeError);
  EXPECT_THROW(mematte_run_arguments({{"model_variant", "sharpest"}}), ValueError);
}

TEST(MEMatteRunArguments, AdaptiveTrimapPassesThroughAndFeedsTheEngineParameters) {
  // Text, number, object and null all come back unchanged, since this key is neither checked nor
  // converted.
  for (const Json& adaptive : {Json("on"), Json(2), Json({{"support", "track"}}), Json(nullptr)}) {
    EXPECT_EQ(mematte_run_arguments({{"adaptive_trimap", adaptive}})["adaptive_trimap"], adaptive);
  }
  const Json arguments =
      mematte_run_arguments({{"trimap_erode_px", 4}, {"adaptive_trimap", {{"support", "track"}}}});
  const Json params = detail::_mematte_engine_params({
      .model_variant = arguments["model_variant"],
      .trimap_erode_px = arguments["trimap_erode_px"],
      .trimap_dilate_px = arguments["trimap_dilate_px"],
      .max_internal_size = arguments["max_internal_size"],
      .adaptive_trimap = arguments["adaptive_trimap"],
  });
  // Feeding the arguments back through the engine map changes nothing; comparing the dumps covers
  // key order too.
  EXPECT_EQ(params.dump(), arguments.dump());
}

}  // namespace
}  // namespace twk::matte_jobs
