// The band solve on pixels with a known alpha: a disc whose edge ramps
// between two colours over a few pixels each side, on textured and on flat
// sides, scored against the hard mask it softens; and the same answer to the
// bit however many threads it runs on.

#include <iostream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "models/band_matte/band_matte.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"

namespace twk::models::band_matte {
namespace {

constexpr int SIDE = 256;
constexpr double RADIUS = 80.0;
// The trimap's band: eroded and dilated this far from the mask's edge.
constexpr int BAND_PX = 8;

// The trimap of `mask` (0/255): eroded by BAND_PX foreground, outside its
// dilation by BAND_PX background, unknown between.
cv::Mat trimap_of(const cv::Mat& mask) {
  const cv::Mat round = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * BAND_PX + 1, 2 * BAND_PX + 1));
  cv::Mat core, reach;
  cv::erode(mask, core, round);
  cv::dilate(mask, reach, round);
  cv::Mat trimap(mask.size(), CV_8UC1, cv::Scalar(0));
  trimap.setTo(128, reach);
  trimap.setTo(255, core);
  return trimap;
}

// A frame with a known alpha, the hard mask (the alpha cut at one half) and
// the trimap of that mask.
struct Disc {
  cv::Mat image;  // float BGR in 0..1
  cv::Mat truth;
  cv::Mat mask;
  cv::Mat trimap;
};

// An orange disc over a blue ground, its edge ramping over `ramp` pixels
// each side; textured sides carry a mottle of about 20 levels on the orange
// and stripes of 20 levels on the blue; both carry a sensor noise of 2 levels.
Disc disc(double ramp, bool textured) {
  Disc out;
  out.truth.create(SIDE, SIDE, CV_32FC1);
  const double c = (SIDE - 1) / 2.0;
  for (int y = 0; y < SIDE; ++y) {
    for (int x = 0; x < SIDE; ++x) {
      const double d = std::hypot(x - c, y - c);
      out.truth.at<float>(y, x) = static_cast<float>(std::clamp((RADIUS + ramp - d) / (2.0 * ramp), 0.0, 1.0));
    }
  }
  cv::Mat fg(SIDE, SIDE, CV_32FC3, cv::Scalar(0.15, 0.5, 0.9));
  cv::Mat bg(SIDE, SIDE, CV_32FC3, cv::Scalar(0.8, 0.45, 0.2));
  if (textured) {
    cv::Mat mottle(SIDE, SIDE, CV_32FC1);
    cv::RNG(7).fill(mottle, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(mottle, mottle, cv::Size(0, 0), 2.0);
    cv::normalize(mottle, mottle, -10.0 / 255.0, 10.0 / 255.0, cv::NORM_MINMAX);
    cv::Mat mottle3;
    cv::merge(std::vector<cv::Mat>{mottle, mottle, mottle}, mottle3);
    fg += mottle3;
    for (int y = 0; y < SIDE; ++y) {
      for (int x = 0; x < SIDE; ++x) {
        const float stripe = (x + y) % 8 < 4 ? 10.0F / 255.0F : -10.0F / 255.0F;
        bg.at<cv::Vec3f>(y, x) += cv::Vec3f(stripe, stripe, stripe);
      }
    }
  }
  cv::Mat a3;
  cv::merge(std::vector<cv::Mat>{out.truth, out.truth, out.truth}, a3);
  cv::Mat noise(SIDE, SIDE, CV_32FC3);
  cv::RNG(3).fill(noise, cv::RNG::NORMAL, 0.0, 2.0 / 255.0);
  cv::Mat image = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3) + noise;
  cv::Mat image8;
  image.convertTo(image8, CV_8UC3, 255.0);
  to_guide(image8, out.image);

  out.mask = out.truth > 0.5F;
  out.trimap = trimap_of(out.mask);
  return out;
}

// Each solve's SAD to the truth over the hard mask's, on textured and on flat
// sides, by ramp width: a ramp as wide as the band comes out soft however the
// sides are textured (at 10 px a side the ramp runs past the band, whose
// outside stays hard), and on flat sides no worse than the guided solve
// reached when its mix rule took flat sides alone (0.062, 0.043, 0.032, 0.214).
TEST(Solve, ASoftEdgeComesOutSoftByRampWidth) {
  struct Case {
    double ramp;
    bool textured;
    double most;
  };
  const Case cases[] = {
      {2, true, 0.15},   {4, true, 0.15},   {6, true, 0.15},   {10, true, 0.3},
      {2, false, 0.062}, {4, false, 0.043}, {6, false, 0.032}, {10, false, 0.214},
  };
  using Solver = void (*)(const cv::Mat&, const cv::Mat&, const cv::Mat&, cv::Mat&);
  const std::pair<std::string, Solver> solvers[] = {{"guided", solve}, {"with flow", solve_with_flow}};
  for (const Case& c : cases) {
    const Disc d = disc(c.ramp, c.textured);
    for (const auto& [solver_name, solver] : solvers) {
      cv::Mat alpha;
      solver(d.image, d.trimap, d.mask, alpha);
      const double ratio = scene_library::sad_ratio(alpha, d.truth);
      const std::string name =
          fmt::format("{}, {} px a side, {} sides", solver_name, c.ramp, c.textured ? "textured" : "flat");
      std::cout << name << ": SAD ratio " << ratio << "\n";
      EXPECT_LT(ratio, c.most) << name;
      EXPECT_EQ(cv::countNonZero((alpha != 1.0F) & (d.trimap == 255)), 0) << name;
      EXPECT_EQ(cv::countNonZero((alpha != 0.0F) & (d.trimap == 0)), 0) << name;
    }
  }
}

// The solve splits its band into tiles and rows run in parallel: on the
// textured disc and on a photographed still whose band holds strands, soft
// leaves and JPEG rims, each solver's answer at several threads equals its
// answer at one, bit for bit.
TEST(Solve, TheAnswerIsTheSameOnOneThreadAsOnSeveral) {
  const Disc d = disc(6, true);
  const scene_library::Scene clip(
      scene_library::matting_scene("suit_over_garage", {.size = {320, 240}, .frames = 1, .seed = 1}));
  const scene_library::Frame frame = clip.frame(0);
  const cv::Mat& mask = frame.visible[static_cast<std::size_t>(clip.spec().target)];
  cv::Mat still;
  to_guide(frame.image, still);
  struct Case {
    std::string name;
    cv::Mat image, trimap, mask;
  };
  const Case cases[] = {{"textured disc", d.image, d.trimap, d.mask},
                        {"suit_over_garage", still, trimap_of(mask), mask}};
  using Solver = void (*)(const cv::Mat&, const cv::Mat&, const cv::Mat&, cv::Mat&);
  const std::pair<std::string, Solver> solvers[] = {{"guided", solve}, {"with flow", solve_with_flow}};
  const int before = cv::getNumThreads();
  for (const Case& c : cases) {
    for (const auto& [solver_name, solver] : solvers) {
      cv::Mat one, several;
      cv::setNumThreads(1);
      solver(c.image, c.trimap, c.mask, one);
      cv::setNumThreads(4);
      solver(c.image, c.trimap, c.mask, several);
      const std::string name = c.name + ", " + solver_name;
      ASSERT_EQ(one.size(), several.size()) << name;
      EXPECT_EQ(cv::countNonZero(one != several), 0) << name;
    }
  }
  cv::setNumThreads(before);
}

}  // namespace
}  // namespace twk::models::band_matte
