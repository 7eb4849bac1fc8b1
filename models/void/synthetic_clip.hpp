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

// The frames (BGR or grey) as an MP4 movie at `fps`; RuntimeError naming it
// when it cannot be written.
void write_movie_file(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, double fps = 12);

}  // namespace twk::models::void_runtime
