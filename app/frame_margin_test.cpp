/*
 * Checks pad on small pictures whose padded pixels can be worked out by hand, in one and three
 * channels, and checks which inputs it refuses. Pictures are compared whole through one helper,
 * with single margin pixels read where one value is enough.
 */
#include "app/frame_margin.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/errors.hpp"

namespace twk::app::frame_margin {
namespace {

// Equal size, type and pixels.
bool same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws on pictures that differ in either.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(Pad, PutsThePictureInsideTheMarginAndRepeatsItsEdges) {
  const cv::Mat grey = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  const Margin margin{.left = 1, .top = 2, .right = 0, .bottom = 1};
  const cv::Mat padded = pad(grey, margin);
  // Two rows above and one below: 1 2 3 becomes 1 1 2 3 three times, then 4 4 5 6 twice.
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(5, 4) << 1, 1, 2, 3,  //
                            1, 1, 2, 3,                                   //
                            1, 1, 2, 3,                                   //
                            4, 4, 5, 6,                                   //
                            4, 4, 5, 6);
  EXPECT_TRUE(same(padded, expected)) << padded;

  cv::Mat rgb(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
  rgb.at<cv::Vec3b>(1, 1) = {200, 100, 50};
  const cv::Mat padded_rgb = pad(rgb, {.left = 0, .top = 0, .right = 2, .bottom = 1});
  ASSERT_EQ(padded_rgb.size(), cv::Size(4, 3));
  EXPECT_TRUE(same(padded_rgb(cv::Rect(0, 0, 2, 2)), rgb));
  // The corner of the margin repeats the picture's last pixel, (1, 1).
  EXPECT_EQ(padded_rgb.at<cv::Vec3b>(2, 3), (cv::Vec3b{200, 100, 50}));
  EXPECT_EQ(padded_rgb.at<cv::Vec3b>(0, 3), (cv::Vec3b{10, 20, 30}));

  // A piece cut from a bigger picture repeats its own edges, not its surroundings.
  cv::Mat big(5, 5, CV_8UC1);
  // The largest value is 24 * 10 = 240, which still fits in a byte.
  for (int i = 0; i < 25; ++i) big.at<std::uint8_t>(i / 5, i % 5) = static_cast<std::uint8_t>(i * 10);
  const cv::Mat piece = big(cv::Rect(1, 1, 3, 3));
  // The clone has no surrounding pixels, so a read beyond the piece would show as a difference.
  EXPECT_TRUE(same(pad(piece, margin), pad(piece.clone(), margin)));

  const cv::Mat copy = pad(grey, NO_MARGIN);
  EXPECT_TRUE(same(copy, grey));
  // Equal pixels must sit in separate storage.
  EXPECT_NE(copy.data, grey.data);
}

TEST(Pad, RefusesWhatIsNoEightBitPictureAndNegativeSides) {
  // In turn: empty, 16 bits, four channels, float.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(2, 2, CV_16UC1, cv::Scalar(0)), cv::Mat(2, 2, CV_8UC4, cv::Scalar(0)),
                             cv::Mat(2, 2, CV_32FC3, cv::Scalar(0))}) {
    EXPECT_THROW(pad(bad, {.left = 1}), ValueError);
  }
  EXPECT_THROW(pad(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), {.top = -1}), ValueError);
}

}  // namespace
}  // namespace twk::app::frame_margin
