// The card-memory watch of a propagate request: its settings, the guard's
// rule, spilled bytes, the reclaim before a stop, and the pre-frame hook.

#include <gtest/gtest.h>

#include <deque>

#include "app/cli/sam3_vram_guard.hpp"
#include "cli/sam3_host/video_guard.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "models/runtime/card.hpp"

namespace twk::sam3_host {
namespace {

using app::cli::sam3_vram_guard::looks_like_cuda_oom;
using app::cli::sam3_vram_guard::VRAMGuard;
using app::cli::sam3_vram_guard::VRAMSnapshot;

// Checks the memory watch from the inside out: request keys turned into a guard, the guard alone
// on made-up readings, then a run that feeds the guard through injected readers. Pressured
// readings in a row add up to a decision; the run then reclaims memory, reads the card again and
// either walks on or stops. No card is needed, since the readings come from values the tests
// supply, so their order and number decide the outcomes.
constexpr std::int64_t GIB = std::int64_t{1} << 30;

VRAMSnapshot snapshot_with(double free_gib, double reserved_share = 0.5) {
  const std::int64_t total = 8 * GIB;
  return {.allocated_bytes = GIB,
          .reserved_bytes = static_cast<std::int64_t>(reserved_share * static_cast<double>(total)),
          .free_bytes = static_cast<std::int64_t>(free_gib * static_cast<double>(GIB)),
          .total_bytes = total};
}

// A propagate request with `params`, read as the host reads them.
PropagateRequest request_of(const Json& params) {
  return options::from_request<PropagateRequest>(params, app::engine_host::messages::sam3::PROPAGATE_REQUEST);
}

// A run whose card readings come from `readings` in turn (none once they run out).
struct Fake {
  // The reader captures this, so a copied or moved Fake would go on reading the first one's queue.
  // The queue and the counter are declared before the run and so exist before it is built,
  // whatever the initialiser list suggests.
  explicit Fake(Json params = Json::object())
      : run(request_of(params), [this]() -> std::optional<VRAMSnapshot> {
          ++samples;
          if (readings.empty()) return std::nullopt;
          const VRAMSnapshot next = readings.front();
          readings.pop_front();
          return next;
        }, nullptr) {}
  std::deque<VRAMSnapshot> readings;
  int samples = 0;
  PropagationRun run;
};

VRAMGuard guard_of(const Json& params) { return _vram_guard_from(request_of(params)); }

TEST(VramGuardSettings, RequestKeysOverrideTheDefaultsAndBadValuesFail) {
  const VRAMGuard defaults = guard_of(Json::object());
  EXPECT_TRUE(defaults.enabled);
  EXPECT_DOUBLE_EQ(defaults.min_free_gib, 0.5);
  EXPECT_DOUBLE_EQ(defaults.max_reserved_ratio, 0.94);
  EXPECT_EQ(defaults.consecutive_samples, 3);

  // Text is accepted where it reads as a number, and a fractional sample count is cut down, 2.7 to
  // 2. A fraction given as text, 2.5, is refused below.
  const VRAMGuard given = guard_of(
      {{"vram_guard_min_free_gb", "1.5"}, {"vram_guard_reserved_ratio", 0.8}, {"vram_guard_samples", 2.7}});
  EXPECT_DOUBLE_EQ(given.min_free_gib, 1.5);
  EXPECT_DOUBLE_EQ(given.max_reserved_ratio, 0.8);
  EXPECT_EQ(given.consecutive_samples, 2);
  EXPECT_FALSE(guard_of({{"vram_guard_enabled", false}}).enabled);
  // A null switch counts as off, whereas a null number is an error.
  EXPECT_FALSE(guard_of({{"vram_guard_enabled", nullptr}}).enabled);

  for (const Json& bad : {Json{{"vram_guard_min_free_gb", nullptr}}, Json{{"vram_guard_reserved_ratio", "lots"}},
                          Json{{"vram_guard_samples", "2.5"}}, Json{{"vram_guard_samples", nullptr}}}) {
    EXPECT_THROW(guard_of(bad), Error) << bad.dump();
  }
}

TEST(VramGuardRule, DecidesAfterEnoughPressuredReadingsInARow) {
  VRAMGuard guard(true, 0.5, 0.94, 3);
  struct Case {
    VRAMSnapshot snapshot;
    std::int64_t spilled;
    bool pressured;
  };
  // Either limit is enough by itself: 0.4 GiB free is under 0.5, and 0.95 reserved is over 0.94.
  // One spilled byte also counts as pressure with plenty free.
  for (const Case& c : {Case{snapshot_with(2.0), 0, false}, Case{snapshot_with(0.4), 0, true}, Case{snapshot_with(2.0, 0.95), 0, true},
                        Case{snapshot_with(2.0), 1, true}}) {
    EXPECT_EQ(guard.is_under_pressure(c.snapshot, c.spilled), c.pressured) << c.snapshot.free_gib();
  }

  EXPECT_FALSE(guard.observe(snapshot_with(0.1), 1, "forward", 0));
  EXPECT_FALSE(guard.observe(snapshot_with(0.1), 2, "forward", 0));
  EXPECT_FALSE(guard.observe(snapshot_with(2.0), 3, "forward", 0)) << "a relieved reading starts the count afresh";
  // Readings 4, 5 and 6 make the three in a row; the change to backward on the last does not
  // restart the count.
  EXPECT_FALSE(guard.observe(snapshot_with(0.1), 4, "forward", 0));
  EXPECT_FALSE(guard.observe(snapshot_with(0.1), 5, "forward", 0));
  const auto decision = guard.observe(snapshot_with(0.1), 6, "backward", 0);
  ASSERT_TRUE(decision);
  const Json record = decision->to_dict();
  EXPECT_EQ(record["frame_index"], 6);
  EXPECT_EQ(record["direction"], "backward");
  EXPECT_NE(record["reason"].get<std::string>().find("free 0.10 GiB below 0.50 GiB"), std::string::npos);
  // The free bytes were cut to a whole number, which leaves slightly under 0.1 GiB, so this exact
  // match holds because the record rounds.
  EXPECT_EQ(record["free_gb"], 0.1);
  EXPECT_EQ(record["reserved_ratio"], 0.5);

  guard.reset();
  EXPECT_FALSE(guard.observe(snapshot_with(0.1), 7, "backward", 0));
  // Switched off, the guard gives no decision even at zero bytes free with one sample required.
  EXPECT_FALSE(VRAMGuard(false, 0.5, 0.94, 1).observe(snapshot_with(0.0), 1, "forward", 0));
}

TEST(VramGuardRun, SpilledBytesCountFromTheFirstReadingAndNeverGoBelowZero) {
  std::deque<PropagationRun::Reading> readings = {std::pair{0LL, 100LL}, std::pair{0LL, 350LL},
                                                  std::pair{0LL, 40LL}, std::nullopt};
  PropagationRun run(PropagateRequest{}, [] { return std::nullopt; }, [&readings] {
    const PropagationRun::Reading next = readings.front();
    readings.pop_front();
    return next;
  });
  // The first reading's 100 is the base: 350 gives 250, 40 would give -60 and is held at 0, and a
  // missing reading counts as 0.
  EXPECT_EQ(run._spilled(), 250);
  EXPECT_EQ(run._spilled(), 0);
  EXPECT_EQ(run._spilled(), 0);
  EXPECT_EQ(PropagationRun(PropagateRequest{}, nullptr, nullptr)._spilled(), 0) << "no residency reader";
}

TEST(VramGuardRun, AReclaimThatRelievesThePressureKeepsTheWalkGoing) {
  Fake fake(Json{{"vram_guard_samples", 1}});
  fake.readings = {snapshot_with(0.2), snapshot_with(3.0)};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fake.run._observe_vram_guard(12, "forward"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[sam3_cli] [VRAM GUARD] allocator reclaim restored 3.00 GiB free; continuing"),
            std::string::npos);

  // The second reading is taken after the reclaim and is still below 0.5 GiB, so the decision is
  // rebuilt around it.
  fake.readings = {snapshot_with(0.2), snapshot_with(0.3)};
  const auto decision = fake.run._observe_vram_guard(13, "forward");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->frame_index, 13);
  EXPECT_NEAR(decision->snapshot->free_gib(), 0.3, 1e-6) << "the reading after the reclaim";
  EXPECT_TRUE(decision->reason.ends_with("; pressure remained after allocator reclaim"));

  fake.readings = {snapshot_with(0.2)};  // no second reading: the guard's own decision
  const auto unchanged = fake.run._observe_vram_guard(14, "forward");
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->reason.ends_with("after allocator reclaim"));
}

TEST(VramGuardRun, TheHookSeesPlateFramesAndStopsAtOnceAfterADecision) {
  Fake fake(Json{{"vram_guard_samples", 1}, {"frame_offset", 100}});
  fake.readings = {snapshot_with(0.2), snapshot_with(0.2)};
  EXPECT_TRUE(fake.run._before_propagate_frame(10, false, "forward"));
  EXPECT_EQ(fake.run.guard_stop_decision->frame_index, 110);
  // One sample before the reclaim and one after it.
  EXPECT_EQ(fake.samples, 2);
  EXPECT_TRUE(fake.run._before_propagate_frame(11, false, "forward"));
  EXPECT_EQ(fake.samples, 2) << "a recorded decision answers without sampling";

  Fake off(Json{{"vram_guard_enabled", false}});
  off.readings = {snapshot_with(0.0)};
  EXPECT_FALSE(off.run._before_propagate_frame(0, false, "forward"));
  EXPECT_EQ(off.samples, 0);
  Fake no_card;  // no readings at all
  EXPECT_FALSE(no_card.run._before_propagate_frame(0, false, "forward"));
}

TEST(VramGuardFailures, EmptyMemoryAndOutOfMemoryAreToldApart) {
  struct Case {
    std::string text;
    bool empty_memory;
    bool oom;
  };
  for (const Case& c : {Case{"No Prompts were given", true, false}, Case{"tracker has no points on frame 3", true, false},
                        Case{"CUDA out of memory. Tried to allocate 2 GiB", false, true},
                        Case{"shape mismatch", false, false}}) {
    const RuntimeError error(c.text);
    EXPECT_EQ(_is_empty_memory_error(error), c.empty_memory) << c.text;
    EXPECT_EQ(looks_like_cuda_oom(error), c.oom) << c.text;
  }
  // The text passed in mentions neither CUDA nor running out of memory, yet the error has to count
  // as such.
  EXPECT_TRUE(looks_like_cuda_oom(models::runtime::OutOfMemoryError("no room for 4 MiB")));
}

}  // namespace
}  // namespace twk::sam3_host
