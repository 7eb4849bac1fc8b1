#pragma once
// Masks and pins between the plate, a frame's crop window and the padded
// picture the tracker sees. The crop state is written only by a video session's
// start; everything here reads it as that start left it.

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image/crop_window.hpp"
#include "app/image/frame_margin.hpp"
#include "core/json.hpp"

namespace twk::sam3_host {

using app::crop_window::CropWindow;
using app::frame_margin::Margin;
using PixelSize = std::pair<int, int>;  // (width, height)

namespace detail {
// spec: _CROP_WINDOWS, _CROP_PLATE_SIZE, _CROP_INPUT: set and cleared together.
extern std::optional<std::map<int, CropWindow>> CROP_WINDOWS;
extern std::optional<PixelSize> CROP_PLATE_SIZE;
extern std::optional<PixelSize> CROP_INPUT;
// spec: _CROP_MARGINS, present only in crop mode.
extern std::optional<std::map<int, Margin>> CROP_MARGINS;
// spec: _FRAME_MARGIN and _MARGIN_PLATE_SIZE, the margin around whole frames.
extern Margin FRAME_MARGIN;
extern std::optional<PixelSize> MARGIN_PLATE_SIZE;
}  // namespace detail

struct CropWindows {
  std::map<int, CropWindow> windows;  // by frame index, inclusive corners
  PixelSize plate;
};

// The crop windows and plate of a start_video_session request; none when
// `windows` or `plate` is null or empty. ValueError for a
// count other than `frame_count`, and for a window with a negative corner or
// a far corner before its near one (which would read outside the plate).
std::optional<CropWindows> parse_crop_windows(const Json& windows, const Json& plate, long long frame_count);

Margin _crop_margin(int frame_index);
// A mask at the frame margin's padded size, without the margin; others unchanged.
cv::Mat _cut_margin(const cv::Mat& mask);
// A mask padded by the frame margin (scaled to the plate first when it is not
// plate-sized); one already padded, or any mask without a margin, unchanged.
cv::Mat _pad_to_margin(const cv::Mat& mask);
// Pins as fractions of the plate to fractions of the padded frame.
Json _points_into_margin(const Json& points);
// A plate-sized mask cut to the frame's window, padded by its crop margin and
// scaled to the model input; others unchanged.
cv::Mat _crop_to_window(const cv::Mat& mask, int frame_index);

struct WindowPoints {
  Json points = Json::array();
  std::vector<long long> labels;
  int dropped_positive = 0;
  int dropped_negative = 0;
};
// Pins as fractions of the plate to fractions of the frame's padded window;
// pins outside the window are dropped and counted by their label.
WindowPoints _points_to_window(const Json& points, const Json& point_labels, int frame_index);

// A mask of the model's picture of the frame back on a plate of zeros.
cv::Mat _restore_to_plate(const cv::Mat& binary, int frame_index);

}  // namespace twk::sam3_host
