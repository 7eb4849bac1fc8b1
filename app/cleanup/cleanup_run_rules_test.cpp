/*
 * Pins the exact messages and the counting of the run rules. The message tests compare whole
 * texts, so a change of wording in the rules has to be made here as well.
 */
#include "app/cleanup/cleanup_run_rules.hpp"

#include <gtest/gtest.h>

#include "backend/clip_status/clip_status.hpp"

namespace twk::app::cleanup_run_rules {
namespace {

using clip_status::ClipAsset;
using clip_status::ClipEntry;
using clip_status::InOutRange;

TEST(CleanupRunRules, PromptMustSaySomething) {
  // Blanks around a word do not matter: the trim decides only whether something is left.
  for (const char* usable : {"empty street", " x "}) EXPECT_EQ(prompt_shortfall(usable), std::nullopt);
  for (const char* empty : {"", "   ", "\t\n"}) {
    EXPECT_EQ(prompt_shortfall(empty),
              "the prompt is empty -- describe the background that should replace the object (for example "
              "\"empty street\").");
  }
}

// IN and OUT both belong to the range: 5 to 9 counts five frames. With 48 input frames, 40 to 80
// keeps only 40 to 47, which is eight.
TEST(CleanupRunRules, ClipRangeCountsTheRangeOrTheInput) {
  const struct {
    std::optional<long long> frames;  // none: no input asset
    std::optional<InOutRange> in_out;
    std::pair<long long, bool> want;
  } cases[] = {
      {48, std::nullopt, {48, false}},
      {48, InOutRange{10, 19}, {10, true}},
      {48, InOutRange{40, 80}, {8, true}},  // cut to the input's frames
      {0, InOutRange{5, 9}, {5, true}},     // the input's count unknown
      {0, std::nullopt, {0, false}},
      {std::nullopt, std::nullopt, {0, false}},
  };
  for (const auto& c : cases) {
    ClipEntry clip;
    // An asset with 0 frames and no asset at all are separate cases, although both count as 0
    // without a range.
    if (c.frames) clip.input_asset = ClipAsset("/nowhere/plate.mp4", "video", static_cast<int>(*c.frames));
    clip.in_out_range = c.in_out;
    EXPECT_EQ(clip_range(clip), c.want) << c.frames.value_or(-1);
  }
}

TEST(CleanupRunRules, TooFewFramesNameWhatNarrowsThem) {
  // Exactly the minimum passes, so the limit itself is allowed.
  EXPECT_EQ(void_frames_shortfall(VOID_MIN_FRAMES, false), std::nullopt);
  EXPECT_EQ(void_frames_shortfall(48, true), std::nullopt);
  EXPECT_EQ(void_frames_shortfall(3, true), "VOID needs at least 5 frames to clean, and the IN/OUT range holds 3.");
  EXPECT_EQ(void_frames_shortfall(0, false), "VOID needs at least 5 frames to clean, and the clip holds 0.");
}

}  // namespace
}  // namespace twk::app::cleanup_run_rules
