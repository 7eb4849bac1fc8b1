/*
 * Checks the cost model by feeding a pass stage lines and step reports, then reading back its
 * part, shares, progress and estimate. Most cases use a ten-step pass with the default lead-in,
 * whose weights are 1.0 for the lead-in, 4.2 for the steps and 1.0 for the decode. Order matters
 * in each case, because step reports count only between the denoising line and the decoding line.
 * The last case checks the phase table built from such passes.
 */
#include <gtest/gtest.h>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

namespace texts = app::progress_texts;

constexpr std::string_view DENOISING = "Encoding latent (VAE)";
constexpr std::string_view DECODING = "Saving output";

TEST(PassProgress, TenStepsFollowTheWorkedExample) {
  PassProgress pass(10);
  EXPECT_DOUBLE_EQ(pass.cost(), 6.2);
  EXPECT_EQ(pass.part(), texts::PACKING_FRAMES);
  EXPECT_TRUE(pass.silent());
  EXPECT_DOUBLE_EQ(pass.shares().first, 0.0);
  // The lead-in ends at 1.0 / 6.2, and the steps end at 5.2 / 6.2.
  EXPECT_NEAR(pass.shares().second, 0.16129, 1e-5);
  EXPECT_EQ(pass.done(), 0.0);
  EXPECT_FALSE(pass.until());

  pass.stage(DENOISING);
  EXPECT_EQ(pass.part(), texts::DREAMING_PLATE);
  EXPECT_FALSE(pass.silent());
  EXPECT_NEAR(pass.shares().first, 0.16129, 1e-5);
  EXPECT_NEAR(pass.shares().second, 0.83870, 1e-5);
  EXPECT_FALSE(pass.until()) << "no estimate before the first counted report";

  pass.stepped(3, 10);
  // Three of ten steps give (1.0 + 4.2 * 0.3) / 6.2, and the estimate below uses 0.4 for the next
  // report.
  EXPECT_NEAR(pass.done(), 0.36451, 1e-5);
  ASSERT_TRUE(pass.until());
  EXPECT_NEAR(*pass.until(), 0.43225, 1e-5);

  pass.stage(DECODING);
  EXPECT_EQ(pass.part(), texts::WRITING_FRAMES);
  EXPECT_TRUE(pass.silent());
  EXPECT_NEAR(pass.shares().first, 0.83870, 1e-5);
  EXPECT_DOUBLE_EQ(pass.shares().second, 1.0);
  EXPECT_DOUBLE_EQ(pass.done(), 5.2 / 6.2);
  EXPECT_FALSE(pass.until());
}

TEST(PassProgress, SecondPassLeadInAndStepFloor) {
  // The lead-in is 0.92 + 1.0 = 1.92, which brings the whole pass to 1.92 + 4.2 + 1.0 = 7.12.
  PassProgress second(10, COST_NOISE_WARP + COST_ENCODE);
  EXPECT_DOUBLE_EQ(second._lead_in, 1.92);
  EXPECT_DOUBLE_EQ(second.cost(), 7.12);
  for (long long steps : {0LL, -3LL}) {
    EXPECT_DOUBLE_EQ(PassProgress(steps)._steps, 0.42) << steps;
  }
}

TEST(PassProgress, UncountableReportsAreIgnored) {
  PassProgress before(10);
  before.stepped(5, 10);
  EXPECT_EQ(before._stepped, 0.0);
  EXPECT_EQ(before._one_report, 0.0);

  PassProgress zero(10);
  zero.stage(DENOISING);
  zero.stepped(5, 0);
  zero.stepped(5, -1);
  // Denoising has begun, so the lead-in counts as done although both reports were dropped for
  // their totals.
  EXPECT_DOUBLE_EQ(zero.done(), 1.0 / 6.2);
  EXPECT_EQ(zero._one_report, 0.0);

  PassProgress after(10);
  after.stage(DENOISING);
  after.stepped(2, 10);
  after.stage(DECODING);
  const double done = after.done();
  after.stepped(9, 10);
  EXPECT_EQ(after.done(), done);
  // The interval comes from the accepted report, 1 / 10; the one sent after the decoding line
  // changed neither it nor the progress.
  EXPECT_EQ(after._one_report, 0.1);
}

TEST(PassProgress, StepsNeverMoveBackNorPastTheEnd) {
  PassProgress pass(10);
  pass.stage("Staging inputs");
  EXPECT_TRUE(pass.silent()) << "another line changes nothing";
  pass.stage(DENOISING);
  pass.stepped(6, 10);
  // A late 4 of 10 keeps the 0.6 already reached, and 15 of 10 is cut to 1.0.
  pass.stepped(4, 10);
  EXPECT_DOUBLE_EQ(pass._stepped, 0.6);
  pass.stepped(15, 10);
  EXPECT_DOUBLE_EQ(pass._stepped, 1.0);
  EXPECT_DOUBLE_EQ(*pass.until(), 5.2 / 6.2) << "never past the end of the steps";
}

TEST(PassProgress, DecodingBeforeDenoisingSkipsTheSteps) {
  PassProgress pass(10);
  pass.stage(DECODING);
  EXPECT_DOUBLE_EQ(pass.done(), 5.2 / 6.2);
  // The denoising flag is set here too, but every reader looks at the decoding flag before it.
  pass.stage(DENOISING);
  EXPECT_EQ(pass.part(), texts::WRITING_FRAMES) << "the decode test comes first";
}

TEST(PhaseTable, FiveOrSixPhasesPreviewLast) {
  PassProgress first(10);
  PassProgress second(10, 1.92);
  const std::vector<Phase> five = phase_table(first, nullptr);
  const std::vector<Phase> six = phase_table(first, &second);
  ASSERT_EQ(five.size(), 5U);
  ASSERT_EQ(six.size(), 6U);
  EXPECT_EQ(five[0], (Phase{std::string(texts::PACKING_PLATE), 0.11, true, ""}));
  EXPECT_EQ(five[1], (Phase{std::string(texts::MARKING_ERASE), 0.03, true, ""}));
  EXPECT_EQ(five[2], (Phase{std::string(texts::WARMING_ERASER), 0.18, true, ""}));
  EXPECT_EQ(five[3], (Phase{std::string(texts::ERASING), first.cost(), false, "Pass 1"}));
  // With a second pass the polishing phase takes index 4 and pushes the preview to index 5.
  EXPECT_EQ(six[4], (Phase{std::string(texts::POLISHING_PATCH), second.cost(), false, "Pass 2"}));
  EXPECT_EQ(five.back(), (Phase{std::string(texts::BUILDING_PREVIEW), 0.15, false, ""}));
  EXPECT_EQ(six.back(), five.back());
  EXPECT_EQ(five[0].stage(), texts::PACKING_PLATE);
  EXPECT_EQ(five[3].stage(), "Pass 1");
}

}  // namespace
}  // namespace twk::inpaint_jobs::detail
