#include "models/scene_library/hairy.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace twk::models::scene_library {
namespace {

constexpr int SUPER = 8;
// Fractional bits of the drawing coordinates at the drawn size.
constexpr int BITS = 4;

// A point at the drawn size, in fixed point, from `origin` at the frame's size.
cv::Point fixed(cv::Point2d p, cv::Point2d origin) {
  return {static_cast<int>(std::lround((p.x - origin.x) * SUPER * (1 << BITS))),
          static_cast<int>(std::lround((p.y - origin.y) * SUPER * (1 << BITS)))};
}

cv::Size fixed_axes(cv::Size2d axes) {
  return {static_cast<int>(std::lround(axes.width * SUPER * (1 << BITS))),
          static_cast<int>(std::lround(axes.height * SUPER * (1 << BITS)))};
}

cv::Mat reduced(const cv::Mat& drawn, cv::Size size) {
  cv::Mat small;
  cv::resize(drawn, small, size, 0, 0, cv::INTER_AREA);
  small.convertTo(small, CV_32F, 1.0 / 255.0);
  return small;
}

struct Body {
  cv::Point2d centre;
  cv::Size2d axes;
  // The point of the outline at `angle` and its outward normal.
  cv::Point2d at(double angle) const {
    return centre + cv::Point2d(axes.width * std::cos(angle), axes.height * std::sin(angle));
  }
  cv::Point2d normal(double angle) const {
    const cv::Point2d n(axes.height * std::cos(angle), axes.width * std::sin(angle));
    return n / std::hypot(n.x, n.y);
  }
};

// Curved strands on the upper half, from just inside the outline outward.
void draw_strands(cv::Mat& drawn, cv::Point2d origin, const Body& body, double scale, cv::RNG& rng) {
  const int count = static_cast<int>(std::lround(48 * scale));
  for (int i = 0; i < count; ++i) {
    const double angle = std::numbers::pi * (1.08 + 0.84 * rng.uniform(0.0, 1.0));
    const cv::Point2d start = body.at(angle) - 2.0 * body.normal(angle);
    const double turn = rng.uniform(-0.5, 0.5);
    const cv::Point2d n = body.normal(angle);
    const cv::Point2d heading(n.x * std::cos(turn) - n.y * std::sin(turn), n.x * std::sin(turn) + n.y * std::cos(turn));
    const cv::Point2d side(-heading.y, heading.x);
    const double length = rng.uniform(10.0, 26.0);
    const double bend = rng.uniform(-0.35, 0.35) * length;
    std::vector<cv::Point> line;
    for (int k = 0; k <= 16; ++k) {
      const double t = k / 16.0;
      line.push_back(fixed(start + heading * (length * t) + side * (bend * t * t), origin));
    }
    const int width = rng.uniform(1, 7);
    cv::polylines(drawn, line, false, cv::Scalar(255), width, cv::LINE_AA, BITS);
  }
}

// Leaves on the lower half: ellipses half over the outline, each edge blurred
// over 2 to 6 pixels.
cv::Mat leaves(cv::Rect area, const Body& body, double scale, cv::RNG& rng) {
  cv::Mat all = cv::Mat::zeros(area.size(), CV_32F);
  const int count = static_cast<int>(std::lround(7 * scale));
  for (int i = 0; i < count; ++i) {
    const double angle = std::numbers::pi * (0.05 + 0.9 * rng.uniform(0.0, 1.0));
    const cv::Size2d axes(rng.uniform(8.0, 15.0) * scale, rng.uniform(4.0, 7.0) * scale);
    const cv::Point2d n = body.normal(angle);
    const cv::Point2d centre = body.at(angle) + n * (0.7 * axes.width);
    const double blur = rng.uniform(2.0, 6.0);
    // Drawn only around the leaf: the whole region at the drawn size is large.
    const int reach = static_cast<int>(std::ceil(axes.width + 2.0 * blur + 2.0));
    const cv::Rect around = cv::Rect(static_cast<int>(centre.x) - reach, static_cast<int>(centre.y) - reach,
                                     2 * reach + 1, 2 * reach + 1) &
                            area;
    if (around.empty()) continue;
    cv::Mat drawn = cv::Mat::zeros(around.size() * SUPER, CV_8UC1);
    const double degrees = std::atan2(n.y, n.x) * 180.0 / std::numbers::pi;
    cv::ellipse(drawn, fixed(centre, around.tl()), fixed_axes(axes), degrees, 0, 360, cv::Scalar(255), cv::FILLED,
                cv::LINE_AA, BITS);
    cv::Mat leaf = reduced(drawn, around.size());
    cv::GaussianBlur(leaf, leaf, cv::Size(0, 0), blur / 2.5);
    cv::Mat here = all(around - area.tl());
    cv::max(here, leaf, here);
  }
  return all;
}

}  // namespace

cv::Mat hairy_alpha(cv::Rect area, cv::Point2d centre, cv::Size2d axes, double scale, int seed) {
  const Body body{centre, axes};
  const cv::Point2d origin = area.tl();
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  cv::Mat drawn = cv::Mat::zeros(area.size() * SUPER, CV_8UC1);
  cv::ellipse(drawn, fixed(centre, origin), fixed_axes(axes), 0, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_AA,
              BITS);
  draw_strands(drawn, origin, body, scale, rng);
  return cv::max(reduced(drawn, area.size()), leaves(area, body, scale, rng));
}

cv::Rect hairy_reach(cv::Point2d centre, cv::Size2d axes, double scale) {
  // Strands reach 26 px past the outline, leaves 1.7 of their 15 px half-width
  // and their blur.
  const double past = std::max(30.0, 26.0 * scale + 16.0);
  const cv::Point2d corner = centre - cv::Point2d(axes.width + past, axes.height + past);
  return {static_cast<int>(std::floor(corner.x)), static_cast<int>(std::floor(corner.y)),
          static_cast<int>(std::ceil(2 * (axes.width + past))) + 1,
          static_cast<int>(std::ceil(2 * (axes.height + past))) + 1};
}

}  // namespace twk::models::scene_library
