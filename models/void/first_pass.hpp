#pragma once
// The classical default of the VOID runtime's first pass: what stands in for
// the diffusion model's object removal. Each frame's removed region is filled
// with the per-pixel median of the frames of its temporal window, aligned to
// it by DIS optical flow whose values inside the removed region are completed
// from the surrounding flow (so the background's motion, not the object's,
// guides the samples); pixels that no frame shows clean are filled by
// cv::inpaint (Telea).

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace twk::models::void_runtime {

// Flow is estimated on frames this many times smaller, and scaled back up.
inline constexpr int FLOW_SCALE = 2;

// At most this many frames of a window are sampled for one frame, spread
// evenly over the window, so a long window costs no more than a short one.
inline constexpr int MAX_WINDOW_SAMPLES = 12;

// The removed region of a quad-mask frame (8-bit grey, or BGR read as grey):
// 255 where the level is below REMOVED_BELOW, else 0.
cv::Mat removed_region(const cv::Mat& quad_mask);

// The frames (8-bit BGR, all one size) with their removed regions (8-bit,
// 255 = removed, same size) filled; pixels outside the regions are the
// frames' own. `window` is the temporal window in frames (at least 1).
std::vector<cv::Mat> fill_removed(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                  int window);

// The dense flow from `from` to `to` (8-bit grey), with its values inside
// `hole` (255) completed from the flow around it.
cv::Mat background_flow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& hole);

}  // namespace twk::models::void_runtime
