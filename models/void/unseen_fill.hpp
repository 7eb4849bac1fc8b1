#pragma once
// The fill of what no frame shows: the pixels of a removed region whose
// background no frame of the window holds. Each takes the colour of a pixel
// of its own frame at an offset, chosen (patch by patch, from the region's
// edge inward) so that the picture round the source matches the picture
// round it; the copy is then blended into the region's border in the
// gradient domain (the fill's gradients, the border's levels), so a slope of
// light carries on and no edge shows. The offsets are kept from frame to
// frame while their sources stay clear, so the fill holds still where its
// surroundings do, and it takes each frame's own light and grain.

#include <opencv2/core.hpp>

#include <cstdint>

namespace twk::models::void_runtime {

class UnseenFill {
 public:
  // For frames of `size`; `seed` makes the choice of sources repeatable.
  explicit UnseenFill(cv::Size size, std::uint64_t seed = 1);

  // Fills the pixels of `frame` (8-bit BGR) where `unseen` is 255 from the
  // rest of it, the next frame of a clip.
  void fill(cv::Mat& frame, const cv::Mat& unseen);

 private:
  cv::Mat offsets_;     // CV_32SC2: where each pixel of the last frame's region took its colour from
  cv::Mat assigned_;    // 255 where offsets_ holds
  cv::Mat correction_;  // CV_32FC3: the last frame's blend over its plain copy
  cv::RNG rng_;
};

}  // namespace twk::models::void_runtime
