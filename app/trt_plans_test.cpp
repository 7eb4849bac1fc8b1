/*
 * Checks that records from several threads all arrive and that taking them empties the store.
 */
#include "app/trt_plans.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace twk::app::trt_plans {
namespace {

TEST(TrtPlans, FallbacksAreTakenOnceInOrderFromAnyThread) {
  EXPECT_EQ(take_fallbacks(), Json::array());
  record({{"plan", "tower"}, {"reason", "engine too old"}});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 100; ++n) record(n);
    });
  }
  // Destroying the jthreads joins them, so every record is in before the take: 1 + 4 * 100 = 401.
  threads.clear();
  const Json taken = take_fallbacks();
  ASSERT_EQ(taken.size(), 401u);
  EXPECT_EQ(taken[0], (Json{{"plan", "tower"}, {"reason", "engine too old"}}));
  EXPECT_EQ(take_fallbacks(), Json::array());
}

}  // namespace
}  // namespace twk::app::trt_plans
