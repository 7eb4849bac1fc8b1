#include "app/frame_margin.hpp"

#include <fmt/format.h>

#include <opencv2/core.hpp>

#include "core/errors.hpp"

namespace twk::app::frame_margin {

cv::Mat pad(const cv::Mat& picture, const Margin& margin) {
  if (picture.empty() || picture.dims != 2 || picture.depth() != CV_8U ||
      (picture.channels() != 1 && picture.channels() != 3)) {
    throw ValueError(fmt::format("pad takes an HxW or HxWx3 8-bit picture, not {} channel(s) of depth {} "
                                 "at {}x{}",
                                 picture.channels(), picture.depth(), picture.cols, picture.rows));
  }
  if (margin.left < 0 || margin.top < 0 || margin.right < 0 || margin.bottom < 0) {
    throw ValueError(fmt::format("a margin has no negative side: ({}, {}, {}, {})", margin.left, margin.top,
                                 margin.right, margin.bottom));
  }
  // Isolated: a picture cut from a bigger one repeats its own edges, never
  // the pixels around it.
  cv::Mat padded;
  cv::copyMakeBorder(picture, padded, margin.top, margin.bottom, margin.left, margin.right, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  return padded;
}

}  // namespace twk::app::frame_margin
