#include "app/matte_review/frame_store.hpp"

#include <gtest/gtest.h>

namespace twk::app::matte_review::frame_store {
namespace {

cv::Mat frame_of(int value) { return cv::Mat(10, 10, CV_8UC1, cv::Scalar(value)); }  // 100 bytes

TEST(FrameStore, KeepsTheMostRecentlyUsedWithinItsBudget) {
  FrameStore store(250);
  store.put("a", frame_of(1));
  store.put("b", frame_of(2));
  ASSERT_TRUE(store.get("a"));  // "b" is now the least recently used
  store.put("c", frame_of(3));
  EXPECT_FALSE(store.get("b"));
  EXPECT_EQ(store.get("a")->at<unsigned char>(0, 0), 1);
  EXPECT_EQ(store.get("c")->at<unsigned char>(0, 0), 3);
  EXPECT_EQ(store.held_bytes(), 200u);

  store.put("c", frame_of(4));  // replaced, not held twice
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.get("c")->at<unsigned char>(0, 0), 4);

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
  given.setTo(9);
  cv::Mat taken = *store.get("a");
  taken.setTo(7);
  EXPECT_EQ(store.get("a")->at<unsigned char>(0, 0), 5);
}

}  // namespace
}  // namespace twk::app::matte_review::frame_store
