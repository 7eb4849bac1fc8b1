/*
 * Checks that ordered hands results to its last callback in item order although the work overlaps,
 * and that an exception thrown by the work callback comes out of ordered itself. The tests collect
 * the taken items in a plain vector and compare it once the call has ended.
 */
#include "app/matte_review/frame_pool.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::matte_review::frame_pool {
namespace {

using ::testing::ElementsAre;

TEST(Ordered, ResultsInItemOrderWithinTheWindow) {
  // The sleeps range from 15 ms for item 5 down to none for item 0, so finishing order differs
  // from list order.
  const std::vector<int> items = {5, 1, 4, 2, 3, 0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<int> taken;
  ordered(
      [&](const int& item) {
        most = std::max(most.load(), ++running);
        // Later items finish first, so order comes from the pool, not from luck.
        std::this_thread::sleep_for(std::chrono::milliseconds(item * 3));
        --running;
        return item * 10;
      },
      items, 3, 2, [&](const int& item, int result) {
        EXPECT_EQ(result, item * 10);
        taken.push_back(item);
      });
  EXPECT_THAT(taken, ElementsAre(5, 1, 4, 2, 3, 0));
  EXPECT_LE(most.load(), 2);
}

TEST(Ordered, AFailureComesWhenItsItemIsTakenAndNothingAfter) {
  const std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int> taken;
  EXPECT_THROW(ordered(
                   [](const int& item) {
                     // Items after 2 may already have been worked on by then, but their results
                     // must not be handed over: only 0 and 1 are.
                     if (item == 2) throw std::runtime_error("frame 2 failed");
                     return item;
                   },
                   items, 4, 4, [&](const int& item, int) { taken.push_back(item); }),
               std::runtime_error);
  EXPECT_THAT(taken, ElementsAre(0, 1));

  // A stop, which is no std::exception, travels the same way.
  taken.clear();
  EXPECT_THROW(ordered(
                   [](const int& item) {
                     if (item == 1) throw Interrupt{"stop"};
                     return item;
                   },
                   items, 2, 2, [&](const int& item, int) { taken.push_back(item); }),
               Interrupt);
  EXPECT_THAT(taken, ElementsAre(0));
}

}  // namespace
}  // namespace twk::app::matte_review::frame_pool
