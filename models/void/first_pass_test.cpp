// The classical first pass on pixels with a known answer: a textured static
// background, a grey square moving over it, and its quad mask; and the scene
// library's clean-up scenes, photographs with sensor noise and JPEG, against
// the frames shot without the target.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "models/scene_library/presets.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

namespace scenes = twk::models::scene_library;

// The pixels of `filled` outside the removed regions that differ from the plate.
int changed_outside(const std::vector<cv::Mat>& filled, const std::vector<cv::Mat>& plate,
                    const std::vector<cv::Mat>& removed) {
  int changed = 0;
  for (std::size_t t = 0; t < filled.size(); ++t) {
    cv::Mat difference;
    cv::absdiff(filled[t], plate[t], difference);
    cv::cvtColor(difference, difference, cv::COLOR_BGR2GRAY);
    difference.setTo(0, removed[t]);
    changed += cv::countNonZero(difference);
  }
  return changed;
}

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
  EXPECT_EQ(changed_outside(filled, clip.plate, removed), 0);
}

TEST(FillRemoved, TheLibrarysCleanUpScenesAgainstTheFramesShotWithoutTheTarget) {
  struct Case {
    std::string scene;
    double floor_db;                // PSNR inside the removed region against the truth
    std::optional<double> gain_db;  // over the plate's own there
  };
  const std::vector<Case> cases = {
      // What the walker hides shows in other frames: the median of the aligned
      // window brings back the background itself.
      {"walker_removed", 32.0, 15.0},
      // What the standing man hides is never seen: cv::inpaint guesses it from
      // around, so only a loose floor holds.
      {"standing_removed", 15.0, std::nullopt},
  };
  constexpr int frames = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const scenes::Scene scene(scenes::cleanup_scene(c.scene, {{320, 240}, frames, 1}));
    const auto target = static_cast<std::size_t>(scene.spec().target);
    std::vector<cv::Mat> plate, truth, removed, kept;
    for (int t = 0; t < frames; ++t) {
      const scenes::Frame frame = scene.frame(t);
      plate.push_back(frame.image);
      truth.push_back(frame.background);
      removed.push_back(removed_region(quad_mask_of(frame.alpha[target])));
      kept.push_back(removed.back() == 0);
    }
    const std::vector<cv::Mat> filled = fill_removed(plate, removed, frames);
    const double inside = masked_psnr(filled, truth, removed);
    const double before = masked_psnr(plate, truth, removed);
    const double outside = masked_psnr(filled, plate, kept);
    std::cout << c.scene << ": PSNR inside the removed region " << inside << " dB against the truth (the plate's "
              << before << " dB), outside " << outside << " dB against the plate\n";
    EXPECT_EQ(changed_outside(filled, plate, removed), 0);
    EXPECT_GE(inside, c.floor_db);
    if (c.gain_db) {
      EXPECT_GE(inside - before, *c.gain_db);
    }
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
