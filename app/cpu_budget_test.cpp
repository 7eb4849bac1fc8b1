#include "app/cpu_budget.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::cpu_budget {
namespace {

TEST(CpuBudget, PoolWidthsFollowTheBudgetAndNeverNest) {
  ::setenv(std::string(CPU_THREADS_SETTING_ENV).c_str(), "6", 1);
  EXPECT_EQ(workers(ENGINE_PREPARE), 6);
  EXPECT_EQ(workers(MEMATTE_PREPARE, 4), 4);
  EXPECT_EQ(workers(ENGINE_PREPARE, 0), 1);
  int inside = 0;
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

}  // namespace
}  // namespace twk::app::cpu_budget
