/*
 * Checks pool widths, leases and the default budget. The setting is read from the environment at
 * each request, so the first two tests can simply set it to 6. The CPU count is kept from its
 * first reading, so the default budget is tested in a child process that narrows its own CPU mask
 * first.
 */
#include "app/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/threads.hpp"

namespace twk::app::cpu_budget {
namespace {

TEST(CpuBudget, PoolWidthsFollowTheBudgetAndNeverNest) {
  ::setenv(std::string(CPU_THREADS_SETTING_ENV).c_str(), "6", 1);
  EXPECT_EQ(workers(ENGINE_PREPARE), 6);
  EXPECT_EQ(workers(MEMATTE_PREPARE, 4), 4);
  EXPECT_EQ(workers(ENGINE_PREPARE, 0), 1);
  int inside = 0;
  // The initializer sets a thread-local flag that nothing clears, so it runs on a thread of its
  // own; on the test's thread it would hold all later widths at 1.
  std::thread([&] {
    pool_initializer(kind("MEMATTE_PREPARE"))();
    inside = workers(ENGINE_PREPARE, 100);
  }).join();
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(workers(ENGINE_PREPARE), 6);
  EXPECT_THROW(kind("GPU_PREPARE"), ValueError);
  EXPECT_THROW(workers("GPU_PREPARE"), ValueError);
}

TEST(CpuBudget, LeasesShareTheBudgetAndGiveItBackOnAFailure) {
  ::setenv(std::string(CPU_THREADS_SETTING_ENV).c_str(), "6", 1);
  {
    const Lease flow(DIS_FLOW, 4);
    EXPECT_EQ(flow.width(), 4);
    const Lease more(DIS_FLOW);
    EXPECT_EQ(more.width(), 2);
    // The leases above hold 4 + 2 = 6, which leaves 0; the width is raised to 1, so the total
    // passes the budget and reaches 7.
    const Lease last(ALPHA_MAP);
    EXPECT_EQ(last.width(), 1);  // never none
    EXPECT_EQ(leased(), 7);
  }
  EXPECT_EQ(leased(), 0);
  EXPECT_THROW(
      {
        const Lease held(DIS_FLOW);
        throw Interrupt{"stop"};
      },
      Interrupt);
  EXPECT_EQ(leased(), 0);
}

// Pins the calling thread to the first `count` CPUs of its mask; returns how many it got.
int pin_to_first_cpus(int count) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return 0;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  // Counts only CPUs the mask already allows: asked for 3 with just 2 and 5 allowed, it pins to
  // those and returns 2.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &chosen);
  }
  return sched_setaffinity(0, sizeof chosen, &chosen) == 0 ? CPU_COUNT(&chosen) : 0;
}

TEST(CpuBudget, TheDefaultBudgetFollowsTheProcessCpuMask) {
  // A child of its own: the budget reads the CPUs once per process, and the
  // mask must be in place before it does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary anew for the child, so no earlier test has fixed the
  // CPU count there. The exit code carries the result back.
  EXPECT_EXIT(
      {
        ::unsetenv(std::string(CPU_THREADS_SETTING_ENV).c_str());
        const int pinned = pin_to_first_cpus(3);
        const int cpus = static_cast<int>(threads::usable_cpus());
        const int expected = std::max(1, cpus - 1);
        const bool ok = pinned > 0 && cpus <= pinned && request_fields("matting_server")["threads"] == expected &&
                        host_env("void_cli").at("OMP_NUM_THREADS") == std::to_string(expected) &&
                        workers(MASK_SCAN) == expected;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace twk::app::cpu_budget
