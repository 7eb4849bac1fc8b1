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

}  // namespace
}  // namespace twk::app::cpu_budget
