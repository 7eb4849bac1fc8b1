/*
 * Checks the queue from the producer's side: full delivery with several workers, order with one,
 * and a failure's way back to the caller. The recording lambdas write into locals declared before
 * the queue, so these outlive its threads, and the results are read only once the workers have
 * been joined.
 */
#include "app/publish_queue.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace twk::app::publish_queue {
namespace {

TEST(PublishQueue, EveryPieceGoesOutBeforeClose) {
  std::atomic<int> published{0};
  std::atomic<int> started{0};
  // Three workers may add at the same time, hence the atomics; 1 + 2 + ... + 100 gives 5050.
  PublishQueue<int> queue([&](int& piece) { published += piece; }, "publish-test", 3, [&] { ++started; });
  for (int i = 1; i <= 100; ++i) queue.put(i);
  queue.close();
  EXPECT_EQ(published.load(), 5050);
  EXPECT_EQ(started.load(), 3);
}

TEST(PublishQueue, OneWorkerByDefaultKeepsTheOrder) {
  // A plain vector is enough: one worker appends, and close() joins it before the reads below.
  std::vector<int> published;
  PublishQueue<int> queue([&](int& piece) { published.push_back(piece); }, "publish-test");
  for (int i = 0; i < 50; ++i) queue.put(i);
  queue.close();
  ASSERT_EQ(published.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(published[static_cast<std::size_t>(i)], i);
}

TEST(PublishQueue, AFailureReachesTheProducerAndTheRestIsDropped) {
  std::atomic<int> published{0};
  const auto produce = [&] {
    PublishQueue<int> queue(
        [&](int& piece) {
          if (piece == 3) throw std::runtime_error("could not publish frame 3");
          ++published;
        },
        "publish-test", 1);
    // The worker fails at its own pace, so the exception leaves through a later put or, at the
    // latest, through close().
    for (int i = 0; i < 1000; ++i) queue.put(i);
    queue.close();
  };
  EXPECT_THROW(produce(), std::runtime_error);
  // Pieces 0, 1 and 2 go out, 3 throws and the rest are skipped, so the count ends at 3; losing
  // only piece 3 would give 999.
  EXPECT_LT(published.load(), 1000 - 1);

  // Left without close (the producer failed): the queue ends quietly.
  EXPECT_THROW(
      {
        PublishQueue<int> queue([](int&) { throw std::runtime_error("no room"); }, "publish-test", 2);
        queue.put(1);
        throw std::logic_error("the producer failed");
      },
      std::logic_error);
}

}  // namespace
}  // namespace twk::app::publish_queue
