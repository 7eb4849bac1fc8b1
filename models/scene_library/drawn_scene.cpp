#include "models/scene_library/drawn_scene.hpp"

#include "models/scene_library/hairy.hpp"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace twk::models::scene_library {
namespace {

// The scene is laid out for frames this tall and scaled with the height.
constexpr double BASE_HEIGHT = 240.0;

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

DrawnScene drawn_scene(cv::Size size, double shift) {
  const double scale = size.height / BASE_HEIGHT;
  const cv::Point2d centre(size.width * 0.5 + shift, size.height * 0.56);
  cv::Mat truth = hairy_alpha({0, 0, size.width, size.height}, centre, {72.0 * scale, 58.0 * scale}, scale, 54);

  cv::Mat fg = texture(size, cv::Scalar(0.22, 0.48, 0.78), scale, 7);
  const cv::Mat moved = (cv::Mat_<double>(2, 3) << 1, 0, shift, 0, 1, 0);
  cv::warpAffine(fg, fg, moved, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const cv::Mat bg = texture(size, cv::Scalar(0.55, 0.42, 0.22), scale, 8);
  cv::Mat a3;
  cv::merge(std::vector<cv::Mat>{truth, truth, truth}, a3);
  cv::Mat image = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3);
  DrawnScene scene;
  image.convertTo(scene.image, CV_8UC3, 255.0);
  scene.truth = truth;
  scene.mask = truth > 0.5F;
  return scene;
}

}  // namespace twk::models::scene_library
