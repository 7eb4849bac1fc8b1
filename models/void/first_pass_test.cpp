// The classical first pass on pixels with a known answer: a textured static
// background, a grey square moving over it, and its quad mask; the scene
// library's clean-up scenes, photographs with sensor noise and JPEG, against
// the frames shot without the target; and the fill of what no frame shows,
// on stripes over a slope of light.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "models/scene_library/presets.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/unseen_fill.hpp"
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

// A library clean-up scene as shot, with what a fill is scored against: the
// frames shot without the target (as shot, and `clean`, without the
// sensor's noise), the parts of the removed regions whose
// background some frame shows (`seen`) or none does (`never`, and `hidden`,
// the target's own pixels there), and the plate round each region (`ring`).
struct CleanUpClip {
  std::vector<cv::Mat> plate, truth, clean, removed, seen, never, hidden, either, ring;
  // Where no frame shows the background, on the steps from frame t to t+1
  // on which nothing else stands in the region (the truth there is still).
  std::vector<cv::Mat> never_clear;
};

CleanUpClip cleanup_clip(const scenes::Spec& spec) {
  const scenes::Scene scene(spec);
  scenes::Spec noiseless = spec;
  noiseless.noise = 0;
  const scenes::Scene clean(noiseless);
  const auto target = static_cast<std::size_t>(spec.target);
  CleanUpClip clip;
  std::vector<cv::Mat> visible, others;
  for (int t = 0; t < spec.frames; ++t) {
    const scenes::Frame frame = scene.frame(t);
    clip.plate.push_back(frame.image);
    clip.truth.push_back(frame.background);
    clip.clean.push_back(clean.frame(t).background);
    clip.removed.push_back(removed_region(quad_mask_of(frame.alpha[target])));
    visible.push_back(frame.visible[target]);
    others.push_back(cv::Mat::zeros(frame.image.size(), CV_8U));
    for (std::size_t i = 0; i < frame.alpha.size(); ++i) {
      if (i != target) others.back() |= frame.alpha[i] > 0;
    }
  }
  for (int t = 0; t < spec.frames; ++t) {
    // A point of the world at x in frame t is at x - pan * (s - t) in frame s.
    cv::Mat never = clip.removed[static_cast<std::size_t>(t)].clone();
    for (int s = 0; s < spec.frames; ++s) {
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -spec.pan * (s - t), 0, 1, 0);
      cv::Mat there;
      cv::warpAffine(clip.removed[static_cast<std::size_t>(s)], there, shift, never.size(), cv::INTER_NEAREST,
                     cv::BORDER_CONSTANT, cv::Scalar(255));
      never &= there;
    }
    clip.seen.push_back(clip.removed[static_cast<std::size_t>(t)] & ~never);
    clip.hidden.push_back(never & visible[static_cast<std::size_t>(t)]);
    clip.never.push_back(never);
    const std::size_t next = static_cast<std::size_t>(std::min(t + 1, spec.frames - 1));
    clip.either.push_back(clip.removed[static_cast<std::size_t>(t)] | clip.removed[next]);
    const bool clear = cv::countNonZero((others[static_cast<std::size_t>(t)] | others[next]) &
                                        clip.either.back()) == 0;
    clip.never_clear.push_back(clear ? never : cv::Mat::zeros(never.size(), CV_8U));
    // The plate round the region, past the quad mask's band.
    cv::Mat near, far;
    const cv::Mat& region = clip.removed[static_cast<std::size_t>(t)];
    cv::dilate(region, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
    cv::dilate(region, far, cv::getStructuringElement(cv::MORPH_ELLIPSE, {17, 17}));
    clip.ring.push_back(far & ~near);
  }
  return clip;
}

int pixels_of(const std::vector<cv::Mat>& masks) {
  int count = 0;
  for (const cv::Mat& mask : masks) count += cv::countNonZero(mask);
  return count;
}

// A clip streamed through the fill a frame at a time comes out as the whole
// clip's fill does (every frame's temporal fill over the whole clip, then
// what no frame shows, frame after frame), while the fill holds no more than
// its window and a batch of frames however long the shot.
TEST(StreamingFill, GivesTheWholeClipsFillWhileHoldingOnlyItsWindowAndABatch) {
  struct Case {
    int frames;
    int window;
  };
  for (const Case& c : {Case{70, 85}, Case{120, 31}, Case{300, 85}}) {
    const SyntheticClip clip = synthetic_clip({.frames = c.frames, .width = 128, .height = 72, .square = 14});
    std::vector<cv::Mat> removed;
    for (const cv::Mat& mask : clip.quad_masks) removed.push_back(removed_region(mask));
    std::vector<TemporalFill> whole = temporal_fills(clip.plate, removed, c.window);
    UnseenFill unseen(clip.plate.front().size());
    StreamingFill streaming(c.window);
    std::vector<cv::Mat> streamed;
    for (int t = 0; t < c.frames; ++t) {
      for (cv::Mat& done : streaming.push(clip.plate[static_cast<std::size_t>(t)], removed[static_cast<std::size_t>(t)])) {
        streamed.push_back(done);
      }
    }
    for (cv::Mat& done : streaming.finish()) streamed.push_back(done);
    ASSERT_EQ(streamed.size(), whole.size()) << c.frames;
    for (std::size_t t = 0; t < whole.size(); ++t) {
      unseen.fill(whole[t].frame, whole[t].never_seen);
      ASSERT_EQ(cv::norm(streamed[t], whole[t].frame, cv::NORM_INF), 0.0) << c.frames << " frames, frame " << t;
    }
    EXPECT_LE(streaming.most_held(), TemporalFillStream::held_bound(c.window)) << c.frames;
    EXPECT_LE(streaming.most_held(), c.frames) << c.frames;
  }
}

TEST(FillRemoved, TheLibrarysCleanUpScenesAgainstTheFramesShotWithoutTheTarget) {
  struct Case {
    std::string scene;
    std::string variant;
    double light = 0;  // the last frame's brightness over the first's, less one
    double pan = 0;    // px a frame
  };
  // What the walker hides shows in other frames: the aligned window brings
  // back the background itself, under a change of light or a moving camera
  // too. What the standing man hides is never seen: it is made up from
  // around, and must not be the man again, nor the passer-by walking over
  // the picture round him.
  const std::vector<Case> cases = {
      {"walker_removed", "as shot"},
      {"walker_removed", "the light rising a fifth", 0.2},
      {"walker_removed", "the camera panning", 0, 1},
      {"standing_removed", "as shot"},
  };
  constexpr int frames = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene + ", " + c.variant);
    scenes::Spec spec = scenes::cleanup_scene(c.scene, {{320, 240}, frames, 1});
    spec.light = c.light;
    spec.pan = c.pan;
    const CleanUpClip clip = cleanup_clip(spec);
    const std::vector<cv::Mat> filled = fill_removed(clip.plate, clip.removed, frames);
    EXPECT_EQ(changed_outside(filled, clip.plate, clip.removed), 0);
    const double changes = flicker(filled, clip.either);
    const double own_changes = flicker(clip.truth, clip.either);
    std::cout << c.scene << ", " << c.variant << ": inside " << masked_psnr(filled, clip.truth, clip.removed)
              << " dB against the truth (the plate's " << masked_psnr(clip.plate, clip.truth, clip.removed)
              << " dB); change frame to frame " << changes << " (the truth's " << own_changes << ")";
    EXPECT_LE(changes, 2.0 * own_changes);
    if (pixels_of(clip.seen) > 0) {
      const double seen = masked_psnr(filled, clip.truth, clip.seen);
      const double far = share_apart(filled, clip.truth, clip.seen, 30);
      std::cout << "; where seen " << seen << " dB, " << 100 * far << "% over 30 levels off, grain "
                << grain(filled, clip.clean, clip.seen) << " (the truth's " << grain(clip.truth, clip.clean, clip.seen)
                << ", the ring's " << grain(filled, clip.clean, clip.ring) << ")";
      // No flat patch: the fill has the grain of the plate, there and round it.
      EXPECT_GE(grain(filled, clip.clean, clip.seen), 0.9 * grain(clip.truth, clip.clean, clip.seen));
      EXPECT_GE(grain(filled, clip.clean, clip.seen), 0.9 * grain(filled, clip.clean, clip.ring));
      EXPECT_GE(seen, 35.0);
      EXPECT_GE(seen - masked_psnr(clip.plate, clip.truth, clip.seen), 15.0);
      EXPECT_LE(far, 0.02);
    }
    if (pixels_of(clip.never) > 0) {
      // cv::inpaint of each frame, smooth, is what a made-up texture must
      // not fall behind there.
      std::vector<cv::Mat> smeared(clip.plate.size());
      for (std::size_t t = 0; t < smeared.size(); ++t) {
        cv::inpaint(clip.plate[t], clip.removed[t], smeared[t], 3.0, cv::INPAINT_TELEA);
      }
      const double never = masked_psnr(filled, clip.truth, clip.never);
      const double flat = masked_psnr(smeared, clip.truth, clip.never);
      const double ghost = 1.0 - share_apart(filled, clip.plate, clip.hidden, 10);
      std::cout << "; never seen " << never << " dB (cv::inpaint's " << flat << " dB), " << 100 * ghost
                << "% of the target's pixels within 10 levels of it";
      EXPECT_LE(ghost, 0.05);
      EXPECT_GE(never, flat);
      // What walks past, over the picture the fill is made from, does not
      // show through it: while nothing else stands in the region the fill
      // holds as still as the background does.
      if (pixels_of(clip.never_clear) > 0) {
        const double held = flicker(filled, clip.never_clear);
        const double own_held = flicker(clip.truth, clip.never_clear);
        std::cout << "; change frame to frame while nothing else is there " << held << " (the truth's " << own_held
                  << ")";
        EXPECT_LE(held, 2.0 * own_held);
      }
    }
    std::cout << "\n";
  }
}

// The removed pixels of frames [first, last) of a still shot whose
// background some frame of that stretch shows.
std::vector<cv::Mat> seen_within(const std::vector<cv::Mat>& removed, int first, int last) {
  cv::Mat never = removed[static_cast<std::size_t>(first)].clone();
  for (int t = first; t < last; ++t) never &= removed[static_cast<std::size_t>(t)];
  std::vector<cv::Mat> seen;
  for (int t = first; t < last; ++t) seen.push_back(removed[static_cast<std::size_t>(t)] & ~never);
  return seen;
}

std::vector<cv::Mat> frames_of(const std::vector<cv::Mat>& frames, int first, int last) {
  return {frames.begin() + first, frames.begin() + last};
}

// A long shot streams through the job's window of 85 frames: its first 85
// frames come out as a shot of only those frames does, and every later
// stretch of 85 about as well (the walker, in view throughout, passes over
// other parts of the photograph; a stretch whose samples a window lost
// would fall far below).
TEST(FillRemoved, AShotOf300FramesOfTheWalkerIsFilledAsWellAsItsFirst85) {
  constexpr int frames = 300, window = 85;
  scenes::Spec spec = scenes::cleanup_scene("walker_removed", {{360, 72}, frames, 1});
  // He walks in from near the left edge and is still in view at the end.
  spec.actors[0].at.x = 0.1 * spec.size.width;
  ASSERT_LT(spec.actors[0].at.x + spec.actors[0].velocity.x * frames, 0.9 * spec.size.width);
  const scenes::Scene scene(spec);
  const auto target = static_cast<std::size_t>(spec.target);
  std::vector<cv::Mat> plate, truth, removed;
  for (int t = 0; t < frames; ++t) {
    scenes::Frame frame = scene.frame(t);
    plate.push_back(std::move(frame.image));
    truth.push_back(std::move(frame.background));
    removed.push_back(removed_region(quad_mask_of(frame.alpha[target])));
  }
  StreamingFill streaming(window);
  std::vector<cv::Mat> long_shot;
  for (int t = 0; t < frames; ++t) {
    for (cv::Mat& done : streaming.push(plate[static_cast<std::size_t>(t)], removed[static_cast<std::size_t>(t)])) {
      long_shot.push_back(std::move(done));
    }
  }
  for (cv::Mat& done : streaming.finish()) long_shot.push_back(std::move(done));
  ASSERT_EQ(long_shot.size(), plate.size());
  EXPECT_LE(streaming.most_held(), TemporalFillStream::held_bound(window));

  const std::vector<cv::Mat> short_shot =
      fill_removed(frames_of(plate, 0, window), frames_of(removed, 0, window), window);
  const auto figure = [&](const std::vector<cv::Mat>& filled, int first) {
    return masked_psnr(frames_of(filled, first, first + window), frames_of(truth, first, first + window),
                       seen_within(removed, first, first + window));
  };
  const double alone = masked_psnr(short_shot, frames_of(truth, 0, window), seen_within(removed, 0, window));
  const double first = figure(long_shot, 0);
  std::cout << "the first 85 frames alone " << alone << " dB, in the long shot " << first << " dB; later stretches";
  EXPECT_NEAR(first, alone, 0.3);
  EXPECT_GE(first, 35.0);
  for (const int from : {85, 170, frames - window}) {
    const double later = figure(long_shot, from);
    std::cout << " " << later;
    EXPECT_GE(later, 35.0) << "frames " << from << " on";
    EXPECT_NEAR(later, first, 1.0) << "frames " << from << " on";
  }
  std::cout << " dB\n";
}


// The region grown round the object's own, as the first pass grows a
// tracked mask: round a man who stands still no frame shows the ring the
// growing adds clear of his grown region, and the frame's own picture of it
// is kept (a fill made up from around is 19 dB there); round a walker the
// ring is taken from the frames that show it clear.
TEST(FillRemoved, TheGrownRingIsTheBackgroundRoundAStandingManAndAWalker) {
  struct Case {
    std::string scene;
    double least_db;
  };
  constexpr int frames = 24;
  const cv::Mat grow = cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7});
  for (const Case& c : {Case{"standing_removed", 40.0}, Case{"walker_removed", 38.0}}) {
    SCOPED_TRACE(c.scene);
    const CleanUpClip clip = cleanup_clip(scenes::cleanup_scene(c.scene, {{320, 240}, frames, 1}));
    StreamingFill fill(frames);
    std::vector<cv::Mat> filled, rings;
    for (std::size_t t = 0; t < clip.plate.size(); ++t) {
      cv::Mat removed;
      cv::dilate(clip.removed[t], removed, grow);
      rings.push_back(removed & ~clip.removed[t]);
      for (cv::Mat& done : fill.push(clip.plate[t], removed, clip.removed[t])) filled.push_back(done);
    }
    for (cv::Mat& done : fill.finish()) filled.push_back(done);
    const double ring = masked_psnr(filled, clip.truth, rings);
    std::cout << c.scene << ": the ring " << ring << " dB against the truth (the plate's "
              << masked_psnr(clip.plate, clip.truth, rings) << " dB)\n";
    EXPECT_GE(ring, c.least_db);
  }
}

TEST(FillRemoved, GrainyFootageKeepsItsGrainWhereOtherFramesShowTheBackground) {
  // Grain well above the library's sensor noise: the median of the window
  // alone has a fraction of one frame's, a flat patch on the plate.
  constexpr int frames = 24;
  scenes::Spec spec = scenes::cleanup_scene("walker_removed", {{320, 240}, frames, 1});
  spec.noise = 4.0;
  const CleanUpClip clip = cleanup_clip(spec);
  const std::vector<cv::Mat> filled = fill_removed(clip.plate, clip.removed, frames);
  const std::vector<TemporalFill> fills = temporal_fills(clip.plate, clip.removed, frames);
  std::vector<cv::Mat> medians;
  for (std::size_t t = 0; t < fills.size(); ++t) {
    medians.push_back(filled[t].clone());
    fills[t].median.copyTo(medians.back(), clip.removed[t] & ~fills[t].never_seen);
  }
  const double truth = grain(clip.truth, clip.clean, clip.seen);
  const double kept = grain(filled, clip.clean, clip.seen);
  const double ring = grain(filled, clip.clean, clip.ring);
  const double flat = grain(medians, clip.clean, clip.seen);
  std::cout << "grain where seen " << kept << " (the truth's " << truth << ", the ring's " << ring
            << ", the median's " << flat << ")\n";
  EXPECT_LT(flat, 0.8 * truth);
  EXPECT_NEAR(kept / truth, 1.0, 0.15);
  EXPECT_NEAR(kept / ring, 1.0, 0.15);
  // Another frame's grain costs the fill no more than its own frame's noise costs it.
  const double grained = masked_psnr(filled, clip.truth, clip.seen);
  const double smooth = masked_psnr(medians, clip.truth, clip.seen);
  std::cout << "where seen " << grained << " dB, the median alone " << smooth << " dB\n";
  EXPECT_GE(grained, smooth - 3.0);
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

// Vertical stripes of period 6 over a slope of light, the truth of the
// tests of the fill of what no frame shows.
cv::Mat striped(cv::Size size) {
  cv::Mat out(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const int stripe = x % 6 < 3 ? 60 : 0;
      out.at<cv::Vec3b>(y, x) = {uchar(70 + stripe + x / 4), uchar(90 + y / 2), uchar(110 + stripe)};
    }
  }
  return out;
}

TEST(UnseenFill, AStripedTextureCarriesOnAcrossTheRegion) {
  const cv::Mat truth = striped({160, 96});
  cv::Mat hole = cv::Mat::zeros(truth.size(), CV_8U);
  hole(cv::Rect(66, 34, 22, 26)).setTo(255);
  cv::Mat filled = truth.clone();
  filled.setTo(cv::Scalar(0, 0, 255), hole);
  cv::Mat smeared;
  cv::inpaint(filled, hole, smeared, 3.0, cv::INPAINT_TELEA);
  UnseenFill(truth.size()).fill(filled, hole);
  EXPECT_EQ(cv::norm(filled, truth, cv::NORM_INF, ~hole), 0) << "outside the region";
  const double textured = masked_psnr({filled}, {truth}, {hole});
  const double flat = masked_psnr({smeared}, {truth}, {hole});
  std::cout << "the stripes filled: " << textured << " dB, cv::inpaint's " << flat << " dB\n";
  EXPECT_GE(textured, 30.0);
  EXPECT_GE(textured - flat, 8.0);
}

TEST(UnseenFill, TheFillHoldsStillTakesTheLightAndNeverTheObject) {
  // A still red square over the stripes, never seen behind, on frames with
  // noise of their own; from frame 6 on, the light is a fifth brighter.
  constexpr int frames = 10;
  const cv::Mat background = striped({160, 96});
  cv::Mat hole = cv::Mat::zeros(background.size(), CV_8U);
  hole(cv::Rect(66, 34, 22, 26)).setTo(255);
  cv::RNG rng(5);
  UnseenFill fill(background.size());
  std::vector<cv::Mat> plate, filled, truth, inside, outside;
  for (int t = 0; t < frames; ++t) {
    cv::Mat lit;
    background.convertTo(lit, CV_32FC3, t >= 6 ? 1.2 : 1.0);
    cv::Mat noise(lit.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
    cv::Mat frame;
    cv::add(lit, noise, frame, cv::noArray(), CV_8UC3);
    truth.push_back(frame.clone());
    frame.setTo(cv::Scalar(0, 0, 255), hole);
    plate.push_back(frame.clone());
    fill.fill(frame, hole);
    filled.push_back(frame);
    inside.push_back(hole);
    outside.push_back(~hole);
  }
  const std::vector<cv::Mat> still(filled.begin(), filled.begin() + 6);
  const std::vector<cv::Mat> still_truth(truth.begin(), truth.begin() + 6);
  const double changes = flicker(still, inside);
  const double own_changes = flicker(still_truth, outside);
  std::cout << "change frame to frame inside " << changes << ", the plate's outside " << own_changes << "\n";
  EXPECT_LE(changes, 1.5 * own_changes);
  for (const int t : {7, 9}) {
    const auto i = static_cast<std::size_t>(t);
    EXPECT_NEAR(cv::mean(filled[i], hole)[0], cv::mean(truth[i], hole)[0], 4.0) << "frame " << t;
  }
  EXPECT_EQ(share_apart(filled, plate, inside, 10), 1.0);
}

TEST(UnseenFill, APasserByWalkingOverTheSourcesDoesNotShowThrough) {
  // A still red square over the stripes, never seen behind, on frames with
  // noise of their own; a dark figure walks across the picture behind it,
  // over the pixels the fill copies from, and out of the picture.
  constexpr int frames = 30;
  const cv::Mat background = striped({160, 96});
  const cv::Rect picture(cv::Point(), background.size());
  cv::Mat hole = cv::Mat::zeros(background.size(), CV_8U);
  hole(cv::Rect(66, 34, 22, 26)).setTo(255);
  const cv::Scalar dark(40, 30, 30);
  cv::RNG rng(7);
  UnseenFill fill(background.size());
  std::vector<cv::Mat> filled, truth, figure, inside;
  for (int t = 0; t < frames; ++t) {
    cv::Mat noise(background.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
    cv::Mat frame;
    cv::add(background, noise, frame, cv::noArray(), CV_8UC3);
    truth.push_back(frame.clone());
    frame(cv::Rect(-24 + 7 * t, 22, 24, 50) & picture).setTo(dark);
    frame.setTo(cv::Scalar(0, 0, 255), hole);
    fill.fill(frame, hole);
    filled.push_back(frame);
    figure.push_back(cv::Mat(background.size(), CV_8UC3, dark));
    inside.push_back(hole);
  }
  const double changes = flicker(filled, inside);
  const double own_changes = flicker(truth, inside);
  const double shows = 1.0 - share_apart(filled, figure, inside, 60);
  std::cout << "change frame to frame inside " << changes << " (the truth's " << own_changes << "), "
            << 100 * shows << "% of the fill near the figure's colour, " << masked_psnr(filled, truth, inside)
            << " dB\n";
  EXPECT_LE(changes, 1.5 * own_changes);
  EXPECT_LE(shows, 0.002);
  EXPECT_GE(masked_psnr(filled, truth, inside), 30.0);
}

// A few stray pixels that no frame shows, in the middle and in a corner, too
// few to judge the camera by alone, are filled from their stripes each frame.
TEST(UnseenFill, AFewStrayPixelsAnywhereAreFilled) {
  const cv::Mat background = striped({160, 96});
  for (const cv::Rect& stray : {cv::Rect(80, 48, 1, 1), cv::Rect(0, 0, 5, 5), cv::Rect(155, 91, 5, 5)}) {
    cv::Mat hole = cv::Mat::zeros(background.size(), CV_8U);
    hole(stray).setTo(255);
    UnseenFill fill(background.size());
    std::vector<cv::Mat> filled, truth, inside;
    for (int t = 0; t < 4; ++t) {
      cv::Mat frame = background.clone();
      frame.setTo(cv::Scalar(0, 0, 255), hole);
      fill.fill(frame, hole);
      filled.push_back(frame);
      truth.push_back(background);
      inside.push_back(hole);
    }
    const double psnr = masked_psnr(filled, truth, inside);
    std::cout << stray << ": " << psnr << " dB\n";
    EXPECT_GE(psnr, 20.0) << stray;
  }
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
