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
#include <memory>
#include <optional>
#include <vector>

#include "models/void/unseen_fill.hpp"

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

// The temporal fills of a clip that comes a frame at a time. Each frame is
// filled once the frames of its window after it have come (or the clip has
// ended), FILL_BATCH frames at once, and each frame is let go once no frame
// still to fill samples it: a shot of any length holds at most its window
// and a batch (held_bound), and every frame takes the samples it would take
// from the whole clip (temporal_fills).
class TemporalFillStream {
 public:
  // `window`: the temporal window in frames (at least 1).
  explicit TemporalFillStream(int window);
  ~TemporalFillStream();
  TemporalFillStream(const TemporalFillStream&) = delete;
  TemporalFillStream& operator=(const TemporalFillStream&) = delete;

  // Takes the clip's next frame (8-bit BGR) and its removed region (8-bit,
  // 255 = removed); returns the fills of the frames filled since, in order.
  // `own`, when given, is the part of the region the object itself covers
  // (the region before it was grown): a pixel of the grown ring round it
  // that no other frame shows clear of its grown region keeps the frame's
  // own picture.
  std::vector<TemporalFill> push(cv::Mat frame, cv::Mat removed, cv::Mat own = {});
  // The clip has ended: the fills of the rest of its frames, in order.
  std::vector<TemporalFill> finish();

  // The most frames held at once so far.
  int most_held() const;
  // The most frames a clip of any length makes it hold with `window`.
  static int held_bound(int window);

  static constexpr int FILL_BATCH = 16;

 private:
  std::vector<TemporalFill> filled(bool ended);

  struct State;
  std::unique_ptr<State> state_;
};

// The first pass's fill of a clip that comes a frame at a time: the
// temporal fill, and what no frame shows from the frame itself, frame after
// frame; pixels outside the regions are the frames' own.
class StreamingFill {
 public:
  explicit StreamingFill(int window);

  // As TemporalFillStream's, giving the filled frames.
  std::vector<cv::Mat> push(cv::Mat frame, cv::Mat removed, cv::Mat own = {});
  std::vector<cv::Mat> finish();
  int most_held() const { return fills_.most_held(); }

 private:
  std::vector<cv::Mat> unseen_filled(std::vector<TemporalFill> fills);

  TemporalFillStream fills_;
  std::optional<UnseenFill> unseen_;
};

// The frames with their removed regions filled, as StreamingFill fills them.
std::vector<cv::Mat> fill_removed(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                  int window);

// The background's motion from `from` to `to` (8-bit grey): their dense
// flow outside `hole` (255) spread over the whole picture as a smooth field,
// so that inside the hole it is the motion round it.
cv::Mat background_flow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& hole);

}  // namespace twk::models::void_runtime
