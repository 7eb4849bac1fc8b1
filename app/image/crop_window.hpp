#pragma once
// Stands for the application's crop-window module: what counts as foreground
// in a mask and where it lies, the windows a run cuts its frames to, and their
// JSON form, which the jobs write into a run request and the matting host
// reads back.

#include <array>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace twk::app::crop_window {

// Inclusive pixel bounds (left column, top row, right column, bottom row).
using Box = std::array<long long, 4>;

// Any non-zero pixel (in any channel) is foreground.
bool mask_has_foreground(const cv::Mat& mask);

// Inclusive pixel bounds of the foreground; none when there is none.
std::optional<Box> mask_bbox(const cv::Mat& mask);

// The box of each mask, in order.
std::vector<std::optional<Box>> boxes_from_masks(const std::vector<cv::Mat>& masks);

// A window on the plate with inclusive corners: the whole plate is
// (0, 0, width - 1, height - 1).
struct CropWindow {
  long long x0 = 0;
  long long y0 = 0;
  long long x1 = 0;
  long long y1 = 0;
  long long width() const { return x1 - x0 + 1; }
  long long height() const { return y1 - y0 + 1; }
  bool operator==(const CropWindow&) const = default;
};

// A window for a model of one input size: its box is scaled by `scale` and
// centred on a `width` x `height` canvas of zeros; its paste takes that part
// of the canvas back out at the box's own size.
struct LetterboxCropWindow {
  CropWindow box;
  long long width = 0;
  long long height = 0;
  double scale = 1.0;
  bool operator==(const LetterboxCropWindow&) const = default;
};

using Window = std::variant<CropWindow, LetterboxCropWindow>;

// The JSON form: {"x0", "y0", "x1", "y1"}, and for a letterbox window also
// "width", "height" (the model input) and "scale".
Json window_to_json(const Window& window);

// The window a JSON form describes; none for null. A map with "width" is a
// letterbox window (then "height" is required and "scale" defaults to the fit
// of the box into the input). ValueError naming the key for a missing corner,
// an inverted window or a size below 1; TypeError for a value of another kind.
std::optional<Window> window_from_json(const Json& item);

// The window's plain box (a crop window is its own box).
const CropWindow& box(const Window& window);
// The window's cut of a plate-sized picture, copied; ValueError when the
// window does not lie inside the picture.
cv::Mat crop(const Window& window, const cv::Mat& picture);
// A plate of `plate_height` x `plate_width` zeros with a cut of the window's
// size laid back in at the window's place; ValueError when the picture is not
// of the cut's size or the window does not lie inside the plate.
cv::Mat paste(const Window& window, const cv::Mat& picture, long long plate_height,
              long long plate_width);

// How much a frame's box must outgrow its neighbours' to count as an isolated
// growth.
inline constexpr double GROWTH_FACTOR = 1.5;

// The keys of `long_sides` (a frame's key to the longer side of its box) whose
// box is an isolated growth: longer than GROWTH_FACTOR times the longer of its
// neighbours' in key order (the one neighbour at either end). Fewer than three
// boxes have none.
std::set<long long> isolated_growth_frames(const std::map<long long, double>& long_sides);

}  // namespace twk::app::crop_window
