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
//
// The fill copies from the picture as last seen still, not from the frame
// itself: while the camera stands, a pixel that changes beyond the frame's
// noise (after the change of light) keeps its last still level, so a
// passer-by walking over the sources does not show through the fill; a
// pixel that then stays still for a while is taken as it is now (what stood
// there at the start may have gone). While the camera moves, every source
// moves, and the fill copies the frame.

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
  // Brings still_ up to `frame` over `area`, where the fill reads it.
  void follow(const cv::Mat& frame, const cv::Rect& area);

  cv::Mat offsets_;     // CV_32SC2: where each pixel of the last frame's region took its colour from
  cv::Mat assigned_;    // 255 where offsets_ holds
  cv::Mat correction_;  // CV_32FC3: the last frame's blend over its plain copy
  cv::Mat still_;       // 8-bit BGR: the picture as last seen still
  cv::Mat last_;        // 8-bit BGR: the last frame (empty before the first)
  cv::Mat steady_;      // 8-bit: the frames each pixel has stayed within the noise of the one before
  cv::RNG rng_;
};

}  // namespace twk::models::void_runtime
