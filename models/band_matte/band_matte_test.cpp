// The band solve on pixels with a known alpha: a disc whose edge ramps
// between two colours over a few pixels each side, on textured and on flat
// sides, scored against the hard mask it softens.

#include <iostream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "models/band_matte/band_matte.hpp"
#include "models/scene_library/figures.hpp"

namespace twk::models::band_matte {
namespace {

constexpr int SIDE = 256;
constexpr double RADIUS = 80.0;
// The trimap's band: eroded and dilated this far from the mask's edge.
constexpr int BAND_PX = 8;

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
  const cv::Mat round = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * BAND_PX + 1, 2 * BAND_PX + 1));
  cv::Mat core, reach;
  cv::erode(out.mask, core, round);
  cv::dilate(out.mask, reach, round);
  out.trimap = cv::Mat(SIDE, SIDE, CV_8UC1, cv::Scalar(0));
  out.trimap.setTo(128, reach);
  out.trimap.setTo(255, core);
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

}  // namespace
}  // namespace twk::models::band_matte
