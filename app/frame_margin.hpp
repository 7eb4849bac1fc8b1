#pragma once
// Stands for the application's backend.frame_margin module: the margin of
// plate pixels kept around a frame the models see, per side.

#include <utility>

namespace cv {
class Mat;
}

namespace twk::app::frame_margin {

struct Margin {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  // True when any side has a margin.
  explicit operator bool() const noexcept { return left || top || right || bottom; }
  bool operator==(const Margin&) const = default;
  // The (width, height) of a width x height picture once padded.
  std::pair<int, int> padded_size(int width, int height) const noexcept {
    return {width + left + right, height + top + bottom};
  }
};

inline constexpr Margin NO_MARGIN{};

// A new picture of the padded size holding `picture` (HxW or HxWx3, 8 bits a
// channel) inside the margin, whose pixels repeat the picture's nearest edge
// pixel, so what touches an edge goes on into the margin. NO_MARGIN gives an
// unchanged copy. ValueError for another kind of picture, an empty one or a
// negative side.
cv::Mat pad(const cv::Mat& picture, const Margin& margin);

// What pad took in: a new picture without the margin. NO_MARGIN gives an
// unchanged copy. ValueError when the picture is no larger than the margin.
cv::Mat cut(const cv::Mat& picture, const Margin& margin);

// The point at fractions (x, y) of a width x height picture, as fractions of
// the padded picture, at the place pad puts the pixel under it.
std::pair<double, double> point_in(double x, double y, std::pair<int, int> size, const Margin& margin);

}  // namespace twk::app::frame_margin
