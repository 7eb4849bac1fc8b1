/*
 * Exercises eviction, replacement, copying and concurrent loading, mostly with 100-byte frames, so
 * held bytes read directly as a number of frames. A successful get() counts as a use, so lookups
 * in the first test also set the order of eviction for what follows.
 */
#include "app/image/matte_review/frame_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace twk::app::matte_review::frame_store {
namespace {

cv::Mat frame_of(int value) { return cv::Mat(10, 10, CV_8UC1, cv::Scalar(value)); }  // 100 bytes

TEST(FrameStore, KeepsTheMostRecentlyUsedWithinItsBudget) {
  FrameStore store(250);
  store.put("a", frame_of(1));
  store.put("b", frame_of(2));
  ASSERT_TRUE(store.get("a"));  // "b" is now the least recently used
  // Three frames would be 300 bytes against a budget of 250, so one has to go.
  store.put("c", frame_of(3));
  EXPECT_FALSE(store.get("b"));
  EXPECT_EQ(store.get("a")->at<unsigned char>(0, 0), 1);
  EXPECT_EQ(store.get("c")->at<unsigned char>(0, 0), 3);
  EXPECT_EQ(store.held_bytes(), 200u);

  store.put("c", frame_of(4));  // replaced, not held twice
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.get("c")->at<unsigned char>(0, 0), 4);

  // At 10,000 bytes this can never fit, and it is refused without evicting the other two.
  store.put("huge", cv::Mat(100, 100, CV_8UC1));
  EXPECT_FALSE(store.get("huge"));
  EXPECT_EQ(store.size(), 2u);
  // Nor does the key keep serving the frame it held before.
  store.put("c", cv::Mat(100, 100, CV_8UC1));
  EXPECT_FALSE(store.get("c"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.held_bytes(), 100u);
}

TEST(FrameStore, CallersChangesNeverReachTheStore) {
  FrameStore store(1000);
  cv::Mat given = frame_of(5);
  store.put("a", given);
  // Would show up in the store if put() kept a cv::Mat header sharing these pixels.
  given.setTo(9);
  cv::Mat taken = *store.get("a");
  taken.setTo(7);
  EXPECT_EQ(store.get("a")->at<unsigned char>(0, 0), 5);
}

TEST(FrameStore, LoadsWhatItLacksOnceFromManyThreadsAndCounts) {
  FrameStore store;
  EXPECT_EQ(store.budget(), budget_bytes());
  std::atomic<int> loads{0};
  const auto loader = [&](int value) {
    return [&loads, value] {
      ++loads;
      return frame_of(value);
    };
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        // Each thread asks for all four keys from a different start, which makes 8 * 4 = 32
        // lookups.
        const std::string key = "f" + std::to_string((t + k) % 4);
        // Threads pass different values for one key, so only the size is predictable.
        EXPECT_EQ(store.get(key, loader(k)).total(), 100u);
      }
    });
  }
  // Destroying the jthreads joins them, so the counts below are final.
  threads.clear();
  EXPECT_EQ(store.size(), 4u);
  // Not exactly 4, as threads missing the same key together each load it.
  EXPECT_GE(loads.load(), 4);
  const Json stats = store.stats();
  EXPECT_EQ(stats["frames"], 4);
  EXPECT_EQ(stats["held_bytes"], 400);
  EXPECT_EQ(stats["hits"].get<int>() + stats["misses"].get<int>(), 32);
  // Every miss so far ran its loader once.
  EXPECT_EQ(stats["misses"].get<int>(), loads.load());

  EXPECT_THROW(store.get("bad", [] () -> cv::Mat { throw std::runtime_error("undecodable"); }), std::runtime_error);
  EXPECT_FALSE(store.get("bad"));
}

}  // namespace
}  // namespace twk::app::matte_review::frame_store
