/*
 * Checks the tracker through the calls that the progress context records for its bar and the texts
 * that its status listener receives. Each case builds a tracker over a phase table, which alone
 * records two calls, "bar" and "bar.divide", and then moves through phases. The helper drops those
 * leading calls so that a case compares just what its own steps caused. Cases that call begin()
 * first skip three, to drop its "bar.enter" as well.
 */
#include <gtest/gtest.h>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

namespace texts = app::progress_texts;
using app::progress_context::Call;
using app::progress_context::ProgressContext;

// The bar's calls after its construction (bar and divide).
std::vector<Call> bar_calls(const ProgressContext& ctx, std::size_t skip = 2) {
  std::vector<Call> calls = ctx.recorded();
  return {calls.begin() + static_cast<std::ptrdiff_t>(skip), calls.end()};
}

// Collects the listener's texts beside the recorded bar calls, so a case can compare the two
// wordings of one message. The ten-step pass1 costs 6.2 and has seen no stage line unless a case
// sends one.
class PhaseTrackerTest : public ::testing::Test {
 protected:
  PhaseTrackerTest() {
    ctx.set_on_status([this](const std::string& text) { statuses.push_back(text); });
  }

  ProgressContext ctx;
  std::vector<std::string> statuses;
  PassProgress pass1{10};
};

TEST_F(PhaseTrackerTest, DividesTheBarByThePhaseCosts) {
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  const std::vector<Call> calls = ctx.recorded();
  // Construction makes just these two calls; a phase is entered by begin(), not by the
  // constructor.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].operation, "bar");
  EXPECT_EQ(calls[0].args, Json::array({100}));
  EXPECT_EQ(calls[1].operation, "bar.divide");
  EXPECT_EQ(calls[1].args, Json::array({Json::array({0.11, 0.03, 0.18, pass1.cost(), 0.15})}));
  EXPECT_TRUE(statuses.empty()) << "no section is entered yet";
}

TEST_F(PhaseTrackerTest, BeginAndUpdateSayThePhase) {
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  tracker.begin(0, "plate.mp4");
  tracker.update(0.5);
  const std::string head = "Phase 1/5 \u00b7 " + std::string(texts::PACKING_PLATE);
  // The second status lacks the file name because update() was given no detail, and the tracker
  // does not keep the earlier one.
  EXPECT_EQ(statuses, (std::vector<std::string>{head + " \u00b7 plate.mp4", head}));
  const std::vector<Call> calls = bar_calls(ctx);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0], (Call{"bar.enter", {0},
                            {{"stage", texts::PACKING_PLATE}, {"silent", true},
                             {"message", head + ": plate.mp4"}}}));
  EXPECT_EQ(calls[1], (Call{"bar.set_share", {0.5}, {{"message", head}}}));
}

TEST_F(PhaseTrackerTest, IndexesAreClamped) {
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  tracker.begin(-3);
  EXPECT_EQ(tracker.current(), 0);
  tracker.begin(9);
  EXPECT_EQ(tracker.current(), 4);
  statuses.clear();
  tracker.finish(7);
  // Index 7 differs from the current 4, so finish() calls begin(), which clamps to 4 and sends one
  // status, and then sends its own.
  EXPECT_EQ(statuses.size(), 2U) << "a finish past the end enters the last phase again";
  EXPECT_EQ(statuses.back(), "Phase 5/5 \u00b7 " + std::string(texts::BUILDING_PREVIEW));
}

TEST_F(PhaseTrackerTest, FinishOfAnotherPhaseEntersItFirst) {
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  tracker.begin(1);
  statuses.clear();
  tracker.finish(1);
  // Phase 1 is already current, so it is finished without being entered again and sends one
  // status.
  EXPECT_EQ(statuses.size(), 1U);
  tracker.finish(2, "ready");
  // Finishing phase 2 adds two statuses to the one above, one from entering it and one from ending
  // it.
  EXPECT_EQ(statuses.size(), 3U);
  const std::vector<Call> calls = bar_calls(ctx, 3);
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].operation, "bar.finish_section");
  EXPECT_EQ(calls[1].operation, "bar.enter");
  EXPECT_EQ(calls[1].args, Json::array({2}));
  const std::string head = "Phase 3/5 \u00b7 " + std::string(texts::WARMING_ERASER);
  EXPECT_EQ(calls[2], (Call{"bar.finish_section", Json::array(), {{"message", head + ": ready"}}}));
}

TEST_F(PhaseTrackerTest, UpdatePassBeforeAnyStageLine) {
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  tracker.begin(3);
  tracker.update_pass(pass1);
  const std::vector<Call> calls = bar_calls(ctx, 3);
  ASSERT_EQ(calls.size(), 2U);
  // Without a stage line the pass is still in its silent lead-in, which covers 0 to 1.0 / 6.2 of
  // the section.
  EXPECT_EQ(calls[0], (Call{"bar.name_stage", {"Pass 1: " + std::string(texts::PACKING_FRAMES)},
                            {{"silent", true}, {"shares", {0.0, pass1.shares().second}}}}));
  const std::string head = "Phase 4/5 \u00b7 " + std::string(texts::ERASING);
  // The missing estimate is passed on as null rather than left out of the call.
  EXPECT_EQ(calls[1], (Call{"bar.set_share", {0.0}, {{"message", head}, {"until", nullptr}}}));
}

TEST_F(PhaseTrackerTest, UpdatePassWhileDenoising) {
  PassProgress pass2(10, 1.92);
  PhaseTracker tracker(ctx, phase_table(pass1, &pass2));
  tracker.begin(4);
  pass2.stage("Encoding latent (VAE)");
  pass2.stepped(3, 10);
  tracker.update_pass(pass2, "step 3/10");
  const std::vector<Call> calls = bar_calls(ctx, 3);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].args, Json::array({"Pass 2: " + std::string(texts::DREAMING_PLATE)}));
  EXPECT_EQ(calls[0].kwargs["silent"], false);
  // The second pass stands at (1.92 + 4.2 * 0.3) / 7.12, about 0.447, and its next report is
  // expected at about 0.506.
  EXPECT_DOUBLE_EQ(calls[1].args[0].get<double>(), pass2.done());
  EXPECT_DOUBLE_EQ(calls[1].kwargs["until"].get<double>(), *pass2.until());
  EXPECT_EQ(statuses.back(), "Phase 5/6 \u00b7 " + std::string(texts::POLISHING_PATCH) + " \u00b7 step 3/10");
}

TEST_F(PhaseTrackerTest, DoneSaysDoneWithoutTheStatusHook) {
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  tracker.done();
  // done() sends its text straight to the bar without _say(), so the listener hears nothing.
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(bar_calls(ctx).back(), (Call{"bar.done_all", Json::array(), {{"message", "Done"}}}));
}

TEST(PhaseTrackerNoHook, ContextWithoutListenerGetsNoStatus) {
  ProgressContext ctx;
  PassProgress pass1(10);
  PhaseTracker tracker(ctx, phase_table(pass1, nullptr));
  tracker.begin(0);
  // Having no listener must not make the tracker record a status call on the context instead.
  for (const Call& call : ctx.recorded()) EXPECT_NE(call.operation, "status");
}

}  // namespace
}  // namespace twk::inpaint_jobs::detail
