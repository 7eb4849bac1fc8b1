#pragma once
// Stands for the application's crop-window module: what counts as foreground
// in a mask, where it lies, and the windows a cropped run works in.

#include <array>
#include <opencv2/core.hpp>
#include <optional>
#include <variant>

#include "core/json.hpp"

namespace twk::app::crop_window {

// Any non-zero pixel (in any channel) is foreground.
bool mask_has_foreground(const cv::Mat& mask);

// Inclusive pixel bounds of the foreground (left column, top row, right
// column, bottom row); none when there is none.
std::optional<std::array<long long, 4>> mask_bbox(const cv::Mat& mask);

// A window on the plate with inclusive bounds: x1 - x0 + 1 columns and
// y1 - y0 + 1 rows from column x0, row y0.
struct CropWindow {
  long long x0 = 0;
  long long y0 = 0;
  long long x1 = 0;
  long long y1 = 0;
  long long width() const { return x1 - x0 + 1; }
  long long height() const { return y1 - y0 + 1; }
  bool operator==(const CropWindow&) const = default;
};

// A window whose crop is its box centred on a width x height canvas of zeros
// (for models that take one input size); its paste takes the box back out.
struct LetterboxCropWindow {
  CropWindow box;
  long long width = 0;
  long long height = 0;
  bool operator==(const LetterboxCropWindow&) const = default;
};

using Window = std::variant<CropWindow, LetterboxCropWindow>;

// {"x0", "y0", "x1", "y1"} for a crop window; {"box": {...}, "width", "height"}
// for a letterboxed one.
Json window_to_json(const Window& window);
// ValueError naming the value for anything that is not one of the two forms
// (also bounds that are no whole numbers, negative or reversed, and a canvas
// smaller than its box).
Window window_from_json(const Json& value);

// The window's plain box (a crop window is its own box).
const CropWindow& box(const Window& window);
// The part of a plate-sized picture inside the window, copied (no resampling);
// ValueError when the window does not lie inside the picture.
cv::Mat crop(const Window& window, const cv::Mat& picture);
// A plate of `plate_height` x `plate_width` zeros with a window-sized picture
// laid in at the window's place; ValueError when the picture is not of the
// window's size or the window does not lie inside the plate.
cv::Mat paste(const Window& window, const cv::Mat& picture, long long plate_height,
              long long plate_width);

}  // namespace twk::app::crop_window
