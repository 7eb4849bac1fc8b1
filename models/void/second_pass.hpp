#pragma once
// The runtime's second-pass pieces: the `rp` picture helpers, the CogVideoX-Fun
// utilities `temporal_padding` and `get_video_mask_input`, the RAFT-large
// builder, and what the pipeline's call does in place of the diffusion model.
//
// The classical refinement (Pipeline's call) repairs the removed region
// (the quad mask's levels below REMOVED_BELOW, grown as the loader grew
// them) from what the other frames of the temporal window show of its
// background, aligned as the first pass aligns them (first_pass.hpp) and
// never from a removed pixel of theirs: a pixel further from its samples'
// median than the samples stray is moved toward their temporal fill there
// (the median with one sample's grain; all the way at `strength` 1); every
// other pixel, and every pixel that no other frame shows, keeps its level. The frames are repaired in
// `num_inference_steps` shares, with the step callback after each.
// Guidance, the prompt embeddings and the latents are asked for and not used.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/void/video_io.hpp"

namespace at {
class Tensor;
}

namespace twk::models::nn {
class Module;
}

namespace twk::models::void_runtime {

// ---------------------------------------------------------------- rp

// rp.load_video: every frame of the movie, 8-bit RGB. FileNotFoundError or
// RuntimeError naming the movie.
std::vector<cv::Mat> load_video(const std::string& path);
// rp.resize_images_to_hold: each picture scaled (bilinear) by one factor so
// that it holds a height x width box: both sides at least the box's, one equal.
std::vector<cv::Mat> resize_images_to_hold(const std::vector<cv::Mat>& images, int height, int width);
// rp.crop_images: the height x width part of each picture around `origin`
// ("center" or "top left"), zeros where the picture is smaller.
std::vector<cv::Mat> crop_images(const std::vector<cv::Mat>& images, int height, int width,
                                 const std::string& origin = "center");
// rp.as_numpy_array: the pictures (all one size and type, 8-bit) stacked as
// (N, H, W, C). ValueError when they differ.
at::Tensor as_numpy_array(const std::vector<cv::Mat>& images);

// ---------------------------------------------------------------- videox_fun.utils.utils

// The tensor with `dim` brought to a length between min_length and
// max_length: the last entry repeated, or the tail cut.
at::Tensor temporal_padding(const at::Tensor& tensor, std::int64_t min_length, std::int64_t max_length,
                            std::int64_t dim = 0);

struct VideoMaskInputOptions {
  std::pair<int, int> sample_size;  // height, width
  std::vector<int> keep_fg_ids = {-1};
  std::int64_t max_video_length = 197;
  std::int64_t temporal_window_size = 85;
  std::string data_rootdir;
  bool use_trimask = false;
  bool use_quadmask = true;
  std::int64_t dilate_width = 0;
};
// The input video (1, 3, T, H, W) and quad-mask video (1, 1, T, H, W), in
// [0, 1] at sample_size, of the sequence folder `data_rootdir`/`name`, at most
// max_video_length frames; the prompt of its prompt.json; and the sequence
// folder. The removed region (levels below REMOVED_BELOW) is grown by
// dilate_width pixels.
std::tuple<at::Tensor, at::Tensor, std::string, std::string> get_video_mask_input(
    const std::string& name, const VideoMaskInputOptions& options);

// The same input a frame at a time, so that a long shot is never held whole.
class VideoMaskFrames {
 public:
  VideoMaskFrames(const std::string& name, const VideoMaskInputOptions& options);

  // The next frame (8-bit BGR) and its quad-mask levels (8-bit, the removed
  // region grown), at sample_size; none after the last. ValueError naming the
  // quad-mask movie when it ends before the video.
  std::optional<std::pair<cv::Mat, cv::Mat>> next();

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  FrameSize size_;
  MovieReader video_;
  MovieReader masks_;
  cv::Mat grow_;  // none when the region is not grown
  std::int64_t read_ = 0;
};

// ---------------------------------------------------------------- RAFT-large

// torchvision's raft_large: a holder of RAFT-large's parameters, whose
// weights a caller loads (strictly) from a file; it computes nothing (the
// flow is OpenCV DIS's). `weights` must be none: nothing is fetched.
std::shared_ptr<nn::Module> raft_large(const std::optional<std::string>& weights = std::nullopt,
                                       bool progress = false);

}  // namespace twk::models::void_runtime
