// The classical first pass on pixels with a known answer: a textured static
// background, a grey square moving over it, and its quad mask.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "models/void/first_pass.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

TEST(RemovedRegion, EveryLevelBelow192IsRemovedAndTheGapSurvivesALossyDecode) {
  const std::vector<std::pair<int, bool>> cases = {{QUAD_OBJECT, true},  {QUAD_OBJECT_OVER_AFFECTED, true},
                                                   {QUAD_AFFECTED, true}, {191, true},
                                                   {192, false},          {230, false},
                                                   {QUAD_KEEP, false}};
  for (const auto& [level, removed] : cases) {
    const cv::Mat grey(4, 4, CV_8U, cv::Scalar(level));
    EXPECT_EQ(cv::countNonZero(removed_region(grey)), removed ? 16 : 0) << level;
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::countNonZero(removed_region(bgr)), removed ? 16 : 0) << level;
  }
}

TEST(FillRemoved, AMovingSquareIsReplacedByTheBackgroundItHid) {
  const SyntheticClip clip = synthetic_clip({.frames = 20, .width = 336, .height = 192, .square = 40});
  std::vector<cv::Mat> removed;
  for (const cv::Mat& mask : clip.quad_masks) removed.push_back(removed_region(mask));
  const std::vector<cv::Mat> filled = fill_removed(clip.plate, removed, 17);
  ASSERT_EQ(filled.size(), clip.plate.size());
  const double cleaned = masked_psnr(filled, clip.background, clip.path);
  const double plate = masked_psnr(clip.plate, clip.background, clip.path);
  EXPECT_GE(cleaned, 30.0);
  EXPECT_GE(cleaned - plate, 10.0) << cleaned << " against " << plate;
  // Outside the removed regions every pixel is the plate's own.
  for (std::size_t t = 0; t < filled.size(); ++t) {
    cv::Mat difference;
    cv::absdiff(filled[t], clip.plate[t], difference);
    cv::cvtColor(difference, difference, cv::COLOR_BGR2GRAY);
    difference.setTo(0, removed[t]);
    EXPECT_EQ(cv::countNonZero(difference), 0) << t;
  }
}

TEST(FillRemoved, WhatNoFrameShowsIsInpaintedFromAround) {
  // A square that never moves over a smooth ramp: nothing behind it is ever
  // seen, and the ramp is what the inpainting can continue.
  cv::Mat ramp(96, 160, CV_8UC3);
  for (int y = 0; y < ramp.rows; ++y) {
    for (int x = 0; x < ramp.cols; ++x) ramp.at<cv::Vec3b>(y, x) = {uchar(40 + x), uchar(60 + y), uchar(100)};
  }
  cv::Mat plate = ramp.clone();
  const cv::Rect square(70, 40, 12, 12);
  plate(square).setTo(cv::Scalar(0, 0, 255));
  cv::Mat removed = cv::Mat::zeros(ramp.size(), CV_8U);
  removed(square).setTo(255);
  const std::vector<cv::Mat> filled = fill_removed({plate, plate, plate}, {removed, removed, removed}, 3);
  const std::vector<cv::Mat> truth = {ramp, ramp, ramp};
  const std::vector<cv::Mat> where = {removed, removed, removed};
  EXPECT_GE(masked_psnr(filled, truth, where), 30.0);
  EXPECT_LT(masked_psnr({plate, plate, plate}, truth, where), 15.0);
}

TEST(BackgroundFlow, TheHoleTakesTheMotionAroundIt) {
  const SyntheticClip clip = synthetic_clip({.frames = 1, .width = 320, .height = 192, .square = 16, .speed = 0});
  cv::Mat from, to;
  cv::cvtColor(clip.background[0], from, cv::COLOR_BGR2GRAY);
  // The whole picture moves 3 pixels right.
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 0);
  cv::warpAffine(from, to, shift, from.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  cv::Mat hole = cv::Mat::zeros(from.size(), CV_8U);
  hole(cv::Rect(120, 80, 24, 24)).setTo(255);
  // Inside the hole the frames disagree: a square moving 8 pixels the other way.
  from(cv::Rect(120, 80, 24, 24)).setTo(255);
  to(cv::Rect(112, 80, 24, 24)).setTo(255);
  const cv::Mat flow = background_flow(from, to, hole);
  const cv::Scalar inside = cv::mean(flow, hole);
  EXPECT_NEAR(inside[0], 3.0, 0.5);
  EXPECT_NEAR(inside[1], 0.0, 0.5);
}

}  // namespace
}  // namespace twk::models::void_runtime
