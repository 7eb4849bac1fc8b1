/*
 * Works out how wide a margin a frame gets, pads pictures with it and takes it off again.
 * for_window measures the margin in plate pixels and records the frame's size in it; pad and cut
 * apply and undo it, and point_in moves a point the same way. grid_cut needs the recorded size to
 * remove the margin from a grid of another resolution.
 */
#include "app/image/frame_margin.hpp"

#include <fmt/format.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::frame_margin {

cv::Mat pad(const cv::Mat& picture, const Margin& margin) {
  const bool eight_bit = picture.depth() == CV_8U && (picture.channels() == 1 || picture.channels() == 3);
  const bool real_mask = picture.type() == CV_32FC1;
  if (picture.empty() || picture.dims != 2 || !(eight_bit || real_mask)) {
    throw ValueError(fmt::format("pad takes an HxW or HxWx3 8-bit picture or an HxW 32-bit float mask, not {} "
                                 "channel(s) of depth {} "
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
  // OpenCV takes the sides as top, bottom, left, right, which is not Margin's order.
  cv::copyMakeBorder(picture, padded, margin.top, margin.bottom, margin.left, margin.right, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  return padded;
}

cv::Mat cut(const cv::Mat& picture, const Margin& margin) {
  const int width = picture.cols - margin.left - margin.right;
  const int height = picture.rows - margin.top - margin.bottom;
  // A picture exactly as wide as left + right would leave 0 columns, so it is refused as well.
  if (margin.left < 0 || margin.top < 0 || margin.right < 0 || margin.bottom < 0 || width <= 0 || height <= 0) {
    throw ValueError(fmt::format("cannot cut the margin ({}, {}, {}, {}) off a {}x{} picture", margin.left,
                                 margin.top, margin.right, margin.bottom, picture.cols, picture.rows));
  }
  return picture(cv::Rect(margin.left, margin.top, width, height)).clone();
}

std::pair<double, double> point_in(double x, double y, std::pair<int, int> size, const Margin& margin) {
  const auto [padded_width, padded_height] = margin.padded_size(size.first, size.second);
  // With width 10, left 3 and right 2, x = 0.45 is position 4.5; it moves to 7.5 of 15, so 0.5.
  return {(x * size.first + margin.left) / padded_width, (y * size.second + margin.top) / padded_height};
}

bool normalize(const Json& value) {
  if (value.is_string()) {
    // Plain truth would take a non-empty word such as "off" as true, so these words are caught
    // first.
    const std::string word = text::lower(text::trim(value.get<std::string>()));
    if (word == "off" || word == "false" || word == "no" || word == "0") return false;
  }
  return values::truthy(value);
}

bool fits_model(long long image_size, long long backbone_stride) {
  // 1008 / 14 = 72 fits, 1024 / 16 = 64 does not. Testing the stride first keeps a zero out of the
  // division.
  return backbone_stride > 0 && image_size % backbone_stride == 0 && image_size / backbone_stride == MODEL_TOKENS;
}

Margin for_window(const std::optional<std::array<long long, 4>>& window, std::pair<int, int> plate, bool on) {
  if (!on) return NO_MARGIN;
  const auto [plate_width, plate_height] = plate;
  const std::array<long long, 4> box = window.value_or(std::array<long long, 4>{0, 0, plate_width, plate_height});
  const int width = static_cast<int>(box[2] - box[0]);
  const int height = static_cast<int>(box[3] - box[1]);
  // A margin is at least one pixel: a width of 4 gives 0.25, which rounds to 0 and is raised to 1.
  // A width of 220 gives 13.75, so 14.
  const int across = std::max(1, static_cast<int>(std::lround(width * SIDE_SHARE)));
  const int down = std::max(1, static_cast<int>(std::lround(height * SIDE_SHARE)));
  // A window reaching past the plate counts as touching that edge, hence <= and >= instead of
  // equality.
  return {.left = box[0] <= 0 ? across : 0,
          .top = box[1] <= 0 ? down : 0,
          .right = box[2] >= plate_width ? across : 0,
          .bottom = box[3] >= plate_height ? down : 0,
          .frame_width = width,
          .frame_height = height};
}

Margin for_frame(int width, int height) { return for_window(std::nullopt, {width, height}); }

cv::Mat grid_cut(const cv::Mat& grid, const Margin& margin) {
  // True also for a margin that carries a frame size but has no side set, as for a window inside
  // the plate.
  if (!margin) return grid.clone();
  const auto [padded_width, padded_height] = margin.padded_size(margin.frame_width, margin.frame_height);
  // Grid cells per padded pixel: 24 columns over 120 pixels give 0.2, so a side of 10 becomes 2
  // cells. With no frame size recorded the scale is 1 and the sides count as cells.
  const double sx = margin.frame_width > 0 ? static_cast<double>(grid.cols) / padded_width : 1.0;
  const double sy = margin.frame_height > 0 ? static_cast<double>(grid.rows) / padded_height : 1.0;
  const auto scaled = [](int side, double scale) { return static_cast<int>(std::lround(side * scale)); };
  return cut(grid, {.left = scaled(margin.left, sx),
                    .top = scaled(margin.top, sy),
                    .right = scaled(margin.right, sx),
                    .bottom = scaled(margin.bottom, sy)});
}

}  // namespace twk::app::frame_margin
