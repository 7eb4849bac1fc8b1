/*
 * Adds a margin of repeated edge pixels around a picture, cuts it off again, and converts relative
 * points to match the padded picture. The same Margin must go to all three functions, or the cut
 * picture and the points shift against the original.
 */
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
  // OpenCV takes top, bottom, left, right, not the left, top, right, bottom order used in the
  // messages here.
  cv::copyMakeBorder(picture, padded, margin.top, margin.bottom, margin.left, margin.right, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  return padded;
}

cv::Mat cut(const cv::Mat& picture, const Margin& margin) {
  // A 160 wide picture with left 20 and right 40 leaves 100.
  const int width = picture.cols - margin.left - margin.right;
  const int height = picture.rows - margin.top - margin.bottom;
  if (margin.left < 0 || margin.top < 0 || margin.right < 0 || margin.bottom < 0 || width <= 0 || height <= 0) {
    throw ValueError(fmt::format("cannot cut the margin ({}, {}, {}, {}) off a {}x{} picture", margin.left,
                                 margin.top, margin.right, margin.bottom, picture.cols, picture.rows));
  }
  // The clone gives the result its own pixels instead of a view into the padded picture.
  return picture(cv::Rect(margin.left, margin.top, width, height)).clone();
}

std::pair<double, double> point_in(double x, double y, std::pair<int, int> size, const Margin& margin) {
  const auto [padded_width, padded_height] = margin.padded_size(size.first, size.second);
  // Goes through pixels: x 0.5 of width 100 with left 20 is pixel 70, which in a padded width of
  // 160 gives 0.4375.
  return {(x * size.first + margin.left) / padded_width, (y * size.second + margin.top) / padded_height};
}

}  // namespace twk::app::frame_margin
