// The backdrop on a still camera, where the answer is known: the
// photographed ground that every frame shows where nothing covers it.

#include "models/sam3/backdrop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "models/scene_library/scene.hpp"

namespace twk::models::sam3 {
namespace {

constexpr int FRAMES = 75;
constexpr int SPACING = 25;  // frames between one passer and the next
constexpr int SPEED = 4;     // px a frame
const cv::Size SIZE(240, 160);
const cv::Rect SPOT(110, 70, 20, 20);
const cv::Size PASSER(40, 80);

cv::Mat part_of(const std::string& photo, cv::Point at, cv::Size size) {
  cv::Mat out;
  cv::resize(scene_library::photo(photo)(cv::Rect(at, size * 2)), out, size, 0, 0, cv::INTER_AREA);
  return out;
}

// `picture` with frame `f`'s own sensor noise (sigma 3 levels).
cv::Mat with_noise(const cv::Mat& picture, int f) {
  cv::Mat noise(picture.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(f) + 1);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
  cv::Mat noisy, out;
  picture.convertTo(noisy, CV_16SC3);
  cv::Mat(noisy + noise).convertTo(out, CV_8UC3);
  return out;
}

// Ground from one photograph; passers cut from others walk across the spot
// one after another, each covering it for 15 frames of every 25. Each frame
// has its own sensor noise.
cv::Mat frame_of(int f) {
  const cv::Mat ground = part_of("motorcycle_left", {100, 100}, SIZE);
  const std::array<cv::Mat, 4> passers{part_of("chelsea", {40, 10}, PASSER), part_of("astronaut", {150, 60}, PASSER),
                                       part_of("rocket", {200, 80}, PASSER), part_of("chelsea", {200, 40}, PASSER)};
  cv::Mat out = ground.clone();
  for (int i = 0; i < static_cast<int>(passers.size()); ++i) {
    const int x = -PASSER.width + SPEED * (f - (i - 1) * SPACING);
    const cv::Rect place = cv::Rect(cv::Point(x, 40), PASSER) & cv::Rect(cv::Point(), SIZE);
    if (place.empty()) continue;
    passers[static_cast<std::size_t>(i)](place - cv::Point(x, 40)).copyTo(out(place));
  }
  return with_noise(out, f);
}

// The share of the spot a passer covers on frame `f`.
double cover(int f) {
  int columns = 0;
  for (int i = 0; i < 4; ++i) {
    const int x = -PASSER.width + SPEED * (f - (i - 1) * SPACING);
    columns += std::max(0, std::min(x + PASSER.width, SPOT.br().x) - std::max(x, SPOT.x));
  }
  return columns / static_cast<double>(SPOT.width);
}

// The share of the spot's pixels that differ from their backdrop on frame `f`.
double changed_share(const Backdrop& backdrop, int f) {
  const cv::Mat change = backdrop.change(f, frame_of(f), SPOT);
  return cv::countNonZero(change >= 20) / static_cast<double>(SPOT.area());
}

// Passers cover the spot on most frames (a median of the frames would take
// them for the ground there); each differs from the next, the ground does not.
TEST(Backdrop, ASpotCoveredOnMostFramesByPassersKeepsItsGroundAndAPasserOnItReadsAsChanged) {
  int hidden = 0;
  for (int f = 0; f < FRAMES; ++f) hidden += cover(f) > 0 ? 1 : 0;
  ASSERT_GT(hidden, FRAMES / 2);
  const Backdrop backdrop(FRAMES, frame_of);
  EXPECT_TRUE(backdrop.still_camera());
  for (int f = 0; f < FRAMES; ++f) {
    SCOPED_TRACE(f);
    if (cover(f) == 0) {
      EXPECT_LT(changed_share(backdrop, f), 0.05);
    }
    if (cover(f) == 1) {
      EXPECT_GT(changed_share(backdrop, f), 0.8);
    }
  }
}

// A plain-coloured object that walks in at 2 px a frame, stands on frames
// 20 to 40 and walks on: wherever it can be told, it differs from its
// backdrop, before it stands (when the stills ahead show it at its standing
// place), while it stands and after. Its masks are known on the frames
// before the one asked for, as a walk forward knows them.
constexpr int STANDING_FRAMES = 80;
const cv::Size STANDER(40, 60);

int stander_x(int f) { return 40 + 2 * std::clamp(f, 0, 20) + 2 * std::max(0, f - 40); }

cv::Mat stander_frame(int f) {
  cv::Mat out = part_of("motorcycle_left", {100, 100}, SIZE);
  out(cv::Rect(cv::Point(stander_x(f), 50), STANDER)).setTo(cv::Scalar(40, 140, 235));
  return with_noise(out, f);
}

cv::Mat stander_mask(int f) {
  cv::Mat mask = cv::Mat::zeros(SIZE, CV_8UC1);
  mask(cv::Rect(cv::Point(stander_x(f), 50), STANDER)).setTo(255);
  return mask;
}

TEST(Backdrop, AnObjectThatStandsAWhileIsNeverTakenForItsOwnBackdrop) {
  const Backdrop backdrop(STANDING_FRAMES, stander_frame);
  const cv::Rect whole(cv::Point(), SIZE);
  for (int f = 0; f < STANDING_FRAMES; ++f) {
    SCOPED_TRACE(f);
    const auto walked = [f](int at) { return at < f ? stander_mask(at) : cv::Mat(); };
    const cv::Mat object = stander_mask(f);
    const cv::Mat change = backdrop.change(f, stander_frame(f), whole, {walked, object});
    // Nothing of the object passes for ground (but a strip narrower than 5 px
    // where it first meets its standing place): it reads as changed, or as
    // unknown where the stills cannot tell.
    const double as_ground = cv::countNonZero((change >= 0) & (change < 20) & object);
    EXPECT_LE(as_ground, 5 * STANDER.height);
    // The still ground away from its path reads as unchanged.
    cv::Mat clear(SIZE, CV_8UC1, cv::Scalar(255));
    clear(cv::Rect(0, 40, SIZE.width, STANDER.height + 20)).setTo(0);
    const double unchanged = cv::countNonZero((change >= 0) & (change < 20) & clear);
    EXPECT_GT(unchanged / cv::countNonZero(clear), 0.95);
    // While it stands, the stills on both sides show the ground under it.
    if (f >= 25 && f <= 35) {
      EXPECT_GT(cv::countNonZero((change >= 20) & object) / static_cast<double>(cv::countNonZero(object)), 0.8);
    }
  }
}


// A walk has the stills of the next frames read ahead while it steps one:
// each frame's change is the same as without, and no still is read twice,
// in either direction.
TEST(Backdrop, StillsReadAheadOfAWalkGiveTheSameChangeAndAreReadOnce) {
  const Backdrop plain(FRAMES, frame_of);
  for (const int step : {1, -1}) {
    SCOPED_TRACE(step);
    std::array<std::atomic<int>, FRAMES> reads{};
    const Backdrop ahead(FRAMES, [&](int f) {
      ++reads[static_cast<std::size_t>(f)];
      return frame_of(f);
    });
    const cv::Rect whole(cv::Point(), SIZE);
    for (int f = step > 0 ? 0 : FRAMES - 1; f >= 0 && f < FRAMES; f += step) {
      SCOPED_TRACE(f);
      for (int d = 1; d <= Backdrop::READ_AHEAD_MOST; ++d) ahead.prepare(f + d * step);
      const cv::Mat expected = plain.change(f, frame_of(f), whole);
      const cv::Mat got = ahead.change(f, frame_of(f), whole);
      ASSERT_EQ(cv::norm(expected, got, cv::NORM_INF), 0);
      const cv::Mat kept = ahead.kept(f);
      if (!kept.empty()) {
        ASSERT_EQ(cv::norm(kept, frame_of(f), cv::NORM_INF), 0);
      }
    }
    for (int f = 0; f < FRAMES; ++f) EXPECT_LE(reads[static_cast<std::size_t>(f)], 2) << f;  // the camera's, the still's
  }
}

// A still that does not read while it is read ahead is left to the frame's
// change, which reports it.
TEST(Backdrop, AStillThatDoesNotReadAheadIsReportedByTheChangeThatNeedsIt) {
  std::atomic<bool> broken{false};
  const Backdrop backdrop(FRAMES, [&](int f) {
    if (broken && f == 20) throw std::runtime_error("frame 20 is unreadable");
    return frame_of(f);
  });
  broken = true;
  EXPECT_NO_THROW(backdrop.prepare(10));
  EXPECT_TRUE(backdrop.kept(20).empty());
  EXPECT_FALSE(backdrop.kept(24).empty());
  EXPECT_THROW(backdrop.change(10, frame_of(10), SPOT), std::runtime_error);
}

}  // namespace
}  // namespace twk::models::sam3
