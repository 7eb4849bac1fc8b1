#include "models/matte_scene/drawn_scene.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace twk::models::matte_scene {
namespace {

// Shapes are drawn at this many times the frame's size and reduced by area,
// so a line one drawn pixel wide comes out an eighth opaque.
constexpr int SUPER = 8;
// Fractional bits of the drawing coordinates at the drawn size.
constexpr int BITS = 4;
// The scene is laid out for frames this tall and scaled with the height.
constexpr double BASE_HEIGHT = 240.0;

// A point at the drawn size, in fixed point, from `origin` at the frame's size.
cv::Point fixed(cv::Point2d p, cv::Point2d origin = {0, 0}) {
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

// Hair on the upper half of the body: curved strands 1 to 6 drawn pixels wide
// (0.1 to 0.8 opaque), from just inside the outline outward.
void draw_strands(cv::Mat& drawn, const Body& body, double scale, double shift, cv::RNG& rng) {
  const int count = static_cast<int>(std::lround(48 * scale));
  for (int i = 0; i < count; ++i) {
    const double angle = std::numbers::pi * (1.08 + 0.84 * rng.uniform(0.0, 1.0));
    const cv::Point2d start = body.at(angle) - 2.0 * body.normal(angle) + cv::Point2d(shift, 0);
    const double turn = rng.uniform(-0.5, 0.5);
    const cv::Point2d n = body.normal(angle);
    const cv::Point2d heading(n.x * std::cos(turn) - n.y * std::sin(turn), n.x * std::sin(turn) + n.y * std::cos(turn));
    const cv::Point2d side(-heading.y, heading.x);
    const double length = rng.uniform(10.0, 26.0);
    const double bend = rng.uniform(-0.35, 0.35) * length;
    std::vector<cv::Point> line;
    for (int k = 0; k <= 16; ++k) {
      const double t = k / 16.0;
      line.push_back(fixed(start + heading * (length * t) + side * (bend * t * t)));
    }
    const int width = rng.uniform(1, 7);
    cv::polylines(drawn, line, false, cv::Scalar(255), width, cv::LINE_AA, BITS);
  }
}

// Leaves on the lower half: ellipses half over the outline, each edge blurred
// over 2 to 6 pixels.
cv::Mat leaves(cv::Size size, const Body& body, double scale, double shift, cv::RNG& rng) {
  cv::Mat all = cv::Mat::zeros(size, CV_32F);
  const int count = static_cast<int>(std::lround(7 * scale));
  for (int i = 0; i < count; ++i) {
    const double angle = std::numbers::pi * (0.05 + 0.9 * rng.uniform(0.0, 1.0));
    const cv::Size2d axes(rng.uniform(8.0, 15.0) * scale, rng.uniform(4.0, 7.0) * scale);
    const cv::Point2d n = body.normal(angle);
    const cv::Point2d centre = body.at(angle) + n * (0.7 * axes.width) + cv::Point2d(shift, 0);
    const double blur = rng.uniform(2.0, 6.0);
    // Drawn only around the leaf: the whole frame at the drawn size is large.
    const int reach = static_cast<int>(std::ceil(axes.width + 2.0 * blur + 2.0));
    const cv::Rect area = cv::Rect(static_cast<int>(centre.x) - reach, static_cast<int>(centre.y) - reach,
                                   2 * reach + 1, 2 * reach + 1) &
                          cv::Rect(0, 0, size.width, size.height);
    if (area.empty()) continue;
    cv::Mat drawn = cv::Mat::zeros(area.size() * SUPER, CV_8UC1);
    const double degrees = std::atan2(n.y, n.x) * 180.0 / std::numbers::pi;
    cv::ellipse(drawn, fixed(centre, area.tl()), fixed_axes(axes), degrees, 0, 360, cv::Scalar(255), cv::FILLED,
                cv::LINE_AA, BITS);
    cv::Mat leaf = reduced(drawn, area.size());
    cv::GaussianBlur(leaf, leaf, cv::Size(0, 0), blur / 2.5);
    cv::Mat here = all(area);
    cv::max(here, leaf, here);
  }
  return all;
}

// A base colour under smooth noise at two scales: mostly in brightness, a
// little in hue, as a real surface varies.
cv::Mat texture(cv::Size size, cv::Scalar base, double scale, int seed) {
  cv::RNG rng(seed);
  const auto noise = [&](int channels, double sigma, double amplitude) {
    cv::Mat n(size, CV_32FC(channels));
    rng.fill(n, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(n, n, cv::Size(0, 0), sigma);
    cv::Scalar mean;
    cv::Scalar spread;
    cv::meanStdDev(n, mean, spread);
    return cv::Mat((n - mean) * (amplitude / std::max(spread[0], 1e-6)));
  };
  cv::Mat brightness = noise(1, 5.0 * scale, 0.06) + noise(1, 1.0, 0.025);
  cv::Mat grey;
  cv::merge(std::vector<cv::Mat>{brightness, brightness, brightness}, grey);
  cv::Mat out(size, CV_32FC3, base);
  return out + grey + noise(3, 5.0 * scale, 0.025);
}

}  // namespace

Scene drawn_scene(cv::Size size, double shift) {
  const double scale = size.height / BASE_HEIGHT;
  const Body body{{size.width * 0.5, size.height * 0.56}, {72.0 * scale, 58.0 * scale}};
  cv::RNG rng(54);
  cv::Mat drawn = cv::Mat::zeros(size * SUPER, CV_8UC1);
  cv::ellipse(drawn, fixed(body.centre + cv::Point2d(shift, 0)), fixed_axes(body.axes), 0, 0, 360, cv::Scalar(255),
              cv::FILLED, cv::LINE_AA, BITS);
  draw_strands(drawn, body, scale, shift, rng);
  cv::Mat truth = cv::max(reduced(drawn, size), leaves(size, body, scale, shift, rng));

  cv::Mat fg = texture(size, cv::Scalar(0.22, 0.48, 0.78), scale, 7);
  const cv::Mat moved = (cv::Mat_<double>(2, 3) << 1, 0, shift, 0, 1, 0);
  cv::warpAffine(fg, fg, moved, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const cv::Mat bg = texture(size, cv::Scalar(0.55, 0.42, 0.22), scale, 8);
  cv::Mat a3;
  cv::merge(std::vector<cv::Mat>{truth, truth, truth}, a3);
  cv::Mat image = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3);
  Scene scene;
  image.convertTo(scene.image, CV_8UC3, 255.0);
  scene.truth = truth;
  scene.mask = truth > 0.5F;
  return scene;
}

double sad(const cv::Mat& alpha, const cv::Mat& truth, const cv::Mat& where) {
  return where.empty() ? cv::norm(alpha, truth, cv::NORM_L1) : cv::norm(alpha, truth, cv::NORM_L1, where);
}

double sad_ratio(const cv::Mat& alpha, const Scene& scene, const cv::Mat& where) {
  cv::Mat hard;
  scene.mask.convertTo(hard, CV_32F, 1.0 / 255.0);
  return sad(alpha, scene.truth, where) / sad(hard, scene.truth, where);
}

}  // namespace twk::models::matte_scene
