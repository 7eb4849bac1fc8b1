#pragma once
// Stands for the application's crop-window module: what counts as foreground
// in a mask, and where it lies.

#include <array>
#include <opencv2/core.hpp>
#include <optional>

namespace twk::app::crop_window {

// Any non-zero pixel (in any channel) is foreground.
bool mask_has_foreground(const cv::Mat& mask);

// Inclusive pixel bounds of the foreground (left column, top row, right
// column, bottom row); none when there is none.
std::optional<std::array<long long, 4>> mask_bbox(const cv::Mat& mask);

}  // namespace twk::app::crop_window
