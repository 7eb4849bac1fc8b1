#pragma once
// A synthetic clip with a known clean plate, for tests and benchmarks of the
// first pass: a textured static background, a grey square moving across it
// from left to right, and the square's quad mask (the object at level 0, a
// band around it of the affected level, the rest kept).

#include <opencv2/core.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace twk::models::void_runtime {

struct SyntheticClipOptions {
  int frames = 20;
  int width = 672;
  int height = 384;
  int square = 64;
  // Pixels a frame; none: from one side to the other over the clip.
  std::optional<double> speed;
};

struct SyntheticClip {
  std::vector<cv::Mat> background;  // the truth: 8-bit BGR, the same each frame
  std::vector<cv::Mat> plate;       // the background with the square over it
  std::vector<cv::Mat> quad_masks;  // 8-bit grey
  std::vector<cv::Mat> path;        // 255 where the square is in each frame
};

SyntheticClip synthetic_clip(const SyntheticClipOptions& options = {});

// The quad mask of an object (nonzero where it is): the object at the object
// level, a band of `band` px around it at the affected level, the rest kept.
cv::Mat quad_mask_of(const cv::Mat& object, int band = 4);

// PSNR in dB of `frames` against `truth` over the pixels where `masks` are set.
double masked_psnr(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& truth,
                   const std::vector<cv::Mat>& masks);

// The mean absolute change, in levels a channel, of each frame to the next
// over the pixels where where[t] is set (for the step from t to t+1); 0 when
// they select none.
double flicker(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& where);

// The share of the pixels where `masks` are set at which the colour of
// `frames` lies more than `levels` from that of `other` (the Euclidean
// distance of the two colours, in levels); 0 when the masks select none.
double share_apart(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& other,
                   const std::vector<cv::Mat>& masks, double levels);

// The grain of `frames` where `masks` are set: the standard deviation, in
// levels a channel, of the high frequencies (a picture less its Gaussian
// blur of 1 px) of what they add to `clean`, the pictures they show without
// the sensor's noise. ValueError when the masks select no pixel.
double grain(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& clean,
             const std::vector<cv::Mat>& masks);

// The frames (BGR or grey) as an MP4 movie at `fps`; RuntimeError naming it
// when it cannot be written.
void write_movie_file(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, double fps = 12);

// The frames (BGR or grey) as an MP4 movie as the clean-up stages the
// engine's movies: H.264 RGB at constant rate factor 0, which decodes to the
// very levels. RuntimeError naming it when FFmpeg cannot write it.
void write_lossless_movie(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, double fps = 12);

}  // namespace twk::models::void_runtime
