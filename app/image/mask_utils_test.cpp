#include "app/image/mask_utils.hpp"

#include <gtest/gtest.h>

namespace twk::app::mask_utils {
namespace {

// A 9x9 mask with a 5x5 square in the middle.
cv::Mat square() {
  cv::Mat mask = cv::Mat::zeros(9, 9, CV_8U);
  mask(cv::Rect(2, 2, 5, 5)).setTo(255);
  return mask;
}

TEST(MaskMorph, ErodesAndDilatesWithoutTouchingTheInput) {
  struct Case {
    long long erode, dilate;
    int expected_pixels;
  };
  // Radius 1 is the 3x3 ellipse, a cross: erosion leaves the inner 3x3, dilation
  // the outer 7x7 less its four corners.
  for (const Case& c : {Case{1, 0, 9}, Case{0, 1, 45}, Case{0, 0, 25}}) {
    SCOPED_TRACE(testing::Message() << "erode " << c.erode << ", dilate " << c.dilate);
    const cv::Mat mask = square();
    const cv::Mat out = apply_mask_morph(mask, c.erode, c.dilate);
    EXPECT_EQ(cv::countNonZero(out), c.expected_pixels);
    EXPECT_EQ(cv::countNonZero(mask != square()), 0) << "the input mask was changed";
  }
}

}  // namespace
}  // namespace twk::app::mask_utils
