#pragma once
// The classical default of the VOID runtime's first pass: what stands in for
// the diffusion model's object removal. Each frame's removed region is filled
// from the frames of its temporal window that show its background, never
// from a removed pixel of theirs: each is aligned to it by DIS optical flow
// whose values inside the removed region are completed from the surrounding
// flow (so the background's motion, not the object's, guides the samples),
// then by a shift and a gain per channel that line it up with the frame on a
// ring round the region; a pixel takes the median of its samples, with the
// grain (the high frequencies) of the nearest in time of them. What no
// frame shows is made up from the rest of its own frame, textured, and held
// from frame to frame (unseen_fill.hpp).

#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>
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

// Frame t's removed region filled from what the other frames of its window
// show of its background.
struct TemporalFill {
  cv::Mat frame;       // 8-bit BGR: the frame, its region's pixels that some frame shows filled (with grain)
  cv::Mat median;      // 8-bit BGR: there, the median of the samples, without grain (zero elsewhere)
  cv::Mat never_seen;  // 255 where no frame shows the region's background
  // How far (levels a channel) a sample strays from its pixel's median and
  // still shows the background: a level further off shows something else.
  // Infinite when too few samples say.
  double reach = std::numeric_limits<double>::infinity();
};

// The temporal fill of each of the frames (8-bit BGR, all one size) over its
// removed region (8-bit, 255 = removed, same size). `window` is the temporal
// window in frames (at least 1).
std::vector<TemporalFill> temporal_fills(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                         int window);

// The frames with their removed regions filled: the temporal fill, and what
// no frame shows from the frame itself; pixels outside the regions are the
// frames' own.
std::vector<cv::Mat> fill_removed(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                  int window);

// The background's motion from `from` to `to` (8-bit grey): their dense
// flow outside `hole` (255) spread over the whole picture as a smooth field,
// so that inside the hole it is the motion round it.
cv::Mat background_flow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& hole);

}  // namespace twk::models::void_runtime
