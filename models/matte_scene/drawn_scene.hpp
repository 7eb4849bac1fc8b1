#pragma once
// A drawn scene with a known alpha, for measuring the matting backends on the
// structure that hurts them: a solid body with hair-like strands finer than a
// pixel and soft-edged leaves, over a textured foreground and background.
// Shared by the models' tests, the road tests and the benchmarks; nothing is
// read from disk.

#include <opencv2/core.hpp>

namespace twk::models::matte_scene {

struct Scene {
  cv::Mat image;  // 8-bit BGR: alpha * F + (1 - alpha) * B
  cv::Mat truth;  // float alpha in 0..1
  cv::Mat mask;   // 8-bit, 255 where the truth is above one half
};

// The scene at `size`; the body and the leaves scale with the frame's height,
// the strands keep their sub-pixel widths. `shift` moves the whole foreground
// (body, strands, leaves and their colours) to the right by that many pixels,
// for a moving shot; the background stays.
Scene drawn_scene(cv::Size size, double shift = 0.0);

// The sum of absolute differences between an alpha and the truth, over the
// pixels of `where` (all of them when empty).
double sad(const cv::Mat& alpha, const cv::Mat& truth, const cv::Mat& where = cv::Mat());

// An alpha's SAD to the truth over the hard mask's own: below 1 the alpha is
// better than the mask it came from.
double sad_ratio(const cv::Mat& alpha, const Scene& scene, const cv::Mat& where = cv::Mat());

}  // namespace twk::models::matte_scene
