#pragma once
// A drawn scene with a known alpha, for measuring the matting backends on the
// structure that hurts them: a solid body with hair-like strands finer than a
// pixel and soft-edged leaves, over a textured foreground and background.
// The easy case beside the photographed scenes: one flat colour a side under a
// faint texture. Shared by the models' tests, the road tests and the
// benchmarks; nothing is read from disk.

#include <opencv2/core.hpp>

namespace twk::models::scene_library {

struct DrawnScene {
  cv::Mat image;  // 8-bit BGR: alpha * F + (1 - alpha) * B
  cv::Mat truth;  // float alpha in 0..1
  cv::Mat mask;   // 8-bit, 255 where the truth is above one half
};

// The scene at `size`; the body and the leaves scale with the frame's height,
// the strands keep their sub-pixel widths. `shift` moves the whole foreground
// (body, strands, leaves and their colours) to the right by that many pixels,
// for a moving shot; the background stays.
DrawnScene drawn_scene(cv::Size size, double shift = 0.0);

}  // namespace twk::models::scene_library
