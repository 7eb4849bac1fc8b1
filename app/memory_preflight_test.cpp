/*
 * Runs ask_lower on made-up reports and reads back the warning the context recorded. The cases
 * cover a lower size that fits, none that fits, and one that fits but is not allowed.
 */
#include "app/memory_preflight.hpp"

#include <gtest/gtest.h>

namespace twk::app::memory_preflight {
namespace {

Json shortage(Json fitted) {
  return {{"input", {1280, 720}}, {"fitted", std::move(fitted)}, {"required", 9500000000LL},
          {"room", 6000000000LL}, {"frames", 48}};
}

std::string warning(const progress_context::ProgressContext& ctx) {
  // Takes the first argument of the latest recorded entry, so something must have been recorded
  // before.
  return ctx.recorded().back().args[0].get<std::string>();
}

TEST(AskLower, TellsWhatTheLayerNeedsAndWhatFollows) {
  progress_context::ProgressContext ctx({.clip_name = "Shot 7"});
  Json report = shortage({960, 540});
  ask_lower(ctx, "hair", report);
  EXPECT_EQ(warning(ctx),
            "'hair' needs 9.5 GB of graphics memory at 1280x720 and 6.0 GB is free; it runs at "
            "960x540 instead");
  // With lowering allowed, the report keeps its size for the caller.
  EXPECT_EQ(report["fitted"], Json({960, 540}));
  report = shortage(nullptr);
  ask_lower(ctx, "hair", report);
  EXPECT_NE(warning(ctx).find("no lower size fits"), std::string::npos);
}

TEST(AskLower, LoweringNotAllowedStopsTheLayer) {
  progress_context::ProgressContext ctx({.clip_name = "Shot 7"});
  set_lowering_allowed(false);
  Json report = shortage({960, 540});
  ask_lower(ctx, "hair", report);
  // The setting is shared by the whole process, so it is put back before the checks for the tests
  // that follow.
  set_lowering_allowed(true);
  EXPECT_TRUE(report["fitted"].is_null());
  EXPECT_NE(warning(ctx).find("no lower size fits"), std::string::npos);
}

}  // namespace
}  // namespace twk::app::memory_preflight
