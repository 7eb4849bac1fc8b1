/*
 * Checks that a successful write leaves just the named pictures in the folder, and that a failed
 * one adds nothing to it.
 */
#include "app/image/atomic_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/image/frame_sequence.hpp"
#include "core/fs.hpp"

namespace twk::app::atomic_io {
namespace {

std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(AtomicImwrite, PublishesWholeFilesAndLeavesNoStaging) {
  // OpenCV can refuse EXR until the codec is switched on, so this precedes the first encode.
  frame_sequence::enable_openexr();
  fs::TempDir dir;
  // 0.625 is 5/8, exact in binary, so the round trip loses nothing to rounding.
  const cv::Mat alpha(4, 5, CV_32FC1, cv::Scalar(0.625));
  ASSERT_TRUE(atomic_imwrite(dir.path() / "layer_1_001001.exr", alpha));
  ASSERT_TRUE(atomic_imwrite(dir.path() / "layer_1_001001.png", cv::Mat(4, 5, CV_8UC1, cv::Scalar(9))));
  EXPECT_THAT(listing(dir.path()),
              ::testing::UnorderedElementsAre("layer_1_001001.exr", "layer_1_001001.png"));
  const cv::Mat back = cv::imread((dir.path() / "layer_1_001001.exr").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(back.at<float>(3, 4), 0.625f);

  // A folder that does not exist fails at the write, an unknown extension already at the encode.
  EXPECT_FALSE(atomic_imwrite(dir.path() / "missing" / "a.png", alpha));
  EXPECT_FALSE(atomic_imwrite(dir.path() / "a.unknown", alpha));
  EXPECT_EQ(listing(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace twk::app::atomic_io
