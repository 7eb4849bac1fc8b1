#pragma once
// Stands for the application's backend.frame_margin module: the margin of
// plate pixels kept around a frame the models see, per side.

#include <array>
#include <optional>
#include <utility>

#include "core/json.hpp"

namespace cv {
class Mat;
}

namespace twk::app::frame_margin {

struct Margin {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  // The (width, height) of the frame it was made for, before padding; 0 when unknown.
  int frame_width = 0;
  int frame_height = 0;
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
// channel, or an HxW mask of 32-bit floats) inside the margin, whose pixels repeat the picture's nearest edge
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

// The model grid the margins are made for: tokens a side of the tracker's input.
inline constexpr int MODEL_TOKENS = 72;
// A side touching the plate edge gets this share of the frame's extent across it.
inline constexpr double SIDE_SHARE = 1.0 / 16.0;

// Whether a request's setting asks for a margin: its truth, where the words
// "off", "false", "no" and "0" (any case, trimmed) are false too.
bool normalize(const Json& value);

// Whether a model of `image_size` input pixels and `backbone_stride` pixels a
// token has the MODEL_TOKENS grid.
bool fits_model(long long image_size, long long backbone_stride);

// The margin of a window (x0, y0, x1, y1), far corner exclusive, on a plate
// of (width, height): the sides that touch the plate edge; none (the whole
// plate) gives every side. NO_MARGIN when `on` is false.
Margin for_window(const std::optional<std::array<long long, 4>>& window, std::pair<int, int> plate, bool on = true);
// The margin of a whole frame of that size.
Margin for_frame(int width, int height);

// A grid of the padded frame (HxW, any depth and size) without the margin,
// the margin scaled from the frame's pixels to the grid's cells.
cv::Mat grid_cut(const cv::Mat& grid, const Margin& margin);

}  // namespace twk::app::frame_margin
