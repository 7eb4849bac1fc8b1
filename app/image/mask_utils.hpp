#pragma once
// Stands for the application's modules.mask_utils: the clean-up of layer masks
// before they reach a matting engine. Masks are 8-bit, 0 and 255.

#include <array>
#include <string_view>

#include <opencv2/core.hpp>

namespace twk::app::mask_utils {

// Edge Light's mask policies: "auto" (a clip's default) and "soft" keep the
// mask as read, "hard" cuts it at half (above 127 becomes 255).
inline constexpr std::array<std::string_view, 3> EDGE_LIGHT_MASK_POLICIES = {"auto", "soft", "hard"};
// The mask under `policy`; ValueError for a policy that is none of them.
cv::Mat apply_edge_light_mask_policy(const cv::Mat& mask, std::string_view policy);

struct PreprocessOptions {
  long long holes = 0;  // fill holes of at most this many pixels
  long long dots = 0;   // drop islands of at most this many pixels
  long long border = 0; // clear a band this wide along the picture's edge
  bool fill_all_holes_flag = false;
};
cv::Mat apply_input_mask_preprocess(const cv::Mat& mask, const PreprocessOptions& options);

// Erodes, then dilates, by that many pixels (an elliptical brush, constant border).
cv::Mat apply_mask_morph(const cv::Mat& mask, long long erode, long long dilate);

}  // namespace twk::app::mask_utils
