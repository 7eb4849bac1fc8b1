#pragma once
// Stands for the application's matte-review recovery arithmetic: the strands
// mix of one frame, MEMatte at the core of the matte and more of Edge Light
// toward the tips of the hair.

#include <optional>

#include <opencv2/core.hpp>

namespace twk::app::matte_review {

// MEMatte alpha at or above this counts as solid and is kept as it is.
inline constexpr float SOLID_ALPHA = 0.95F;

struct Recovered {
  std::optional<cv::Mat> picture;  // float32 in 0..1 at the frame's size
  long long changed = 0;           // pixels the mix changed
};

// The mix of one frame. `mematte` and `edge_light` are one-channel float
// alphas in 0..1; `hand` (non-zero where the operator's hand area lies) and
// `trimap` (FOREGROUND 255, UNKNOWN 128, background 0) are 8-bit, each
// optional. Per pixel, with m the MEMatte and e the Edge Light value:
//   w = clamp((SOLID_ALPHA - m) / SOLID_ALPHA, 0, 1), 0 inside the hand area
//       and inside the trimap's foreground;
//   out = m + w * (e - m).
// So a solid core keeps MEMatte, the further out the more of Edge Light, and
// the hand area is never changed. A picture is made whenever both alphas are
// there at one size; none otherwise (also when the hand area or the trimap is
// of another size).
Recovered recover_frame(const cv::Mat& mematte, const cv::Mat& edge_light,
                        const std::optional<cv::Mat>& hand, const std::optional<cv::Mat>& trimap);

}  // namespace twk::app::matte_review
