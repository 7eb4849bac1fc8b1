/*
 * Checks the two promises of a lease: a newer edit overtakes only its own target, and no edit can
 * begin during a publication.
 */
#include "app/edit_history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace twk::app::edit_history {
namespace {

TEST(EditLease, ANewerEditOfTheSameTargetOvertakesIt) {
  EditHistory history;
  const auto first = history.begin("layer_3");
  const auto other = history.begin("layer_4");
  EXPECT_TRUE(first->current());
  const auto second = history.begin("layer_3");
  EXPECT_FALSE(first->current());
  EXPECT_TRUE(second->current());
  EXPECT_TRUE(other->current());
}

TEST(EditLease, NoEditBeginsWhileOnePublishes) {
  EditHistory history;
  const auto lease = history.begin("layer_3");
  std::atomic<bool> begun{false};
  // Declared outside the guarded block because a jthread joins when destroyed; joining while the
  // guard is held would wait forever on a thread blocked in begin.
  std::jthread newer;
  {
    const auto guard = lease->publishing();
    newer = std::jthread([&] {
      history.begin("layer_3");
      begun = true;
    });
    // Gives the other thread time to reach begin and block there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(begun.load());
    EXPECT_TRUE(lease->current());
  }
  newer.join();
  EXPECT_TRUE(begun.load());
  EXPECT_FALSE(lease->current());
}

}  // namespace
}  // namespace twk::app::edit_history
