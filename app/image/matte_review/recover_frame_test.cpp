/*
 * Checks the blend on one-row pictures in which each column is a case of its own, then the inputs
 * that yield no picture. Expected values follow from the weight, which is 1 at a MEMatte alpha of
 * 0 and reaches 0 at SOLID_ALPHA.
 */
#include "app/image/matte_review/recover_frame.hpp"

#include <gtest/gtest.h>

namespace twk::app::matte_review {
namespace {

cv::Mat row(std::initializer_list<float> values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_32FC1);
  int x = 0;
  for (const float v : values) m.at<float>(0, x++) = v;
  return m;
}

TEST(RecoverFrame, SolidCoreKeptEdgeLightTakenFurtherOut) {
  const cv::Mat mematte = row({1.0F, 0.95F, 0.475F, 0.0F, 0.2F});
  const cv::Mat edge = row({0.0F, 0.0F, 1.0F, 0.6F, 0.2F});
  const Recovered out = recover_frame(mematte, edge, std::nullopt, std::nullopt);
  ASSERT_TRUE(out.picture);
  const cv::Mat& p = *out.picture;
  EXPECT_FLOAT_EQ(p.at<float>(0, 0), 1.0F);     // solid
  EXPECT_FLOAT_EQ(p.at<float>(0, 1), 0.95F);    // at the solid line
  EXPECT_NEAR(p.at<float>(0, 2), 0.7375F, 1e-5);  // halfway: w = 0.5
  EXPECT_FLOAT_EQ(p.at<float>(0, 3), 0.6F);     // far out: all Edge Light
  EXPECT_FLOAT_EQ(p.at<float>(0, 4), 0.2F);     // the two agree
  // Columns 2 and 3. The last column has a weight above 0, but equal alphas leave nothing to add.
  EXPECT_EQ(out.changed, 2);
}

TEST(RecoverFrame, HandAreaAndTrimapForegroundNeverChange) {
  const cv::Mat mematte = row({0.0F, 0.0F, 0.0F});
  const cv::Mat edge = row({1.0F, 1.0F, 1.0F});
  const cv::Mat hand = (cv::Mat_<unsigned char>(1, 3) << 255, 0, 0);
  // Column 0 is protected by the hand area alone, column 1 by the trimap's 255 alone. Column 2 has
  // neither, as 128 does not protect, so it takes Edge Light in full.
  const cv::Mat trimap = (cv::Mat_<unsigned char>(1, 3) << 128, 255, 128);
  const Recovered out = recover_frame(mematte, edge, hand, trimap);
  ASSERT_TRUE(out.picture);
  EXPECT_FLOAT_EQ(out.picture->at<float>(0, 0), 0.0F);
  EXPECT_FLOAT_EQ(out.picture->at<float>(0, 1), 0.0F);
  EXPECT_FLOAT_EQ(out.picture->at<float>(0, 2), 1.0F);
}

TEST(RecoverFrame, NoPictureWithoutBothAlphasAtOneSize) {
  const cv::Mat mematte = row({0.5F, 0.5F});
  EXPECT_FALSE(recover_frame(mematte, row({0.5F}), std::nullopt, std::nullopt).picture);
  EXPECT_FALSE(recover_frame(mematte, cv::Mat(), std::nullopt, std::nullopt).picture);
  // Both alphas match here; the 2x2 hand area against a 1x2 frame is what prevents the picture.
  EXPECT_FALSE(recover_frame(mematte, row({0.5F, 0.1F}), cv::Mat::zeros(2, 2, CV_8UC1), std::nullopt).picture);
}

}  // namespace
}  // namespace twk::app::matte_review
