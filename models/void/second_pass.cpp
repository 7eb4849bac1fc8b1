// The runtime's second-pass pieces and the pipeline's call on the classical
// refinement.

#include "models/void/second_pass.hpp"

#include <ATen/ATen.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/models.hpp"
#include "models/void/video_io.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;

// Pixels around the removed region that the refinement's flow maps cover.
constexpr int REGION_MARGIN = 8;
// The noise level is measured on at most this many frame pairs.
constexpr int NOISE_PAIRS = 8;
// Pixels along the picture's edges left out of the noise measure.
constexpr int EDGE = 8;

std::string shape_of(const at::Tensor& tensor) {
  std::vector<std::string> sizes;
  for (const std::int64_t size : tensor.sizes()) sizes.push_back(std::to_string(size));
  return "(" + text::join(sizes, ", ") + ")";
}

cv::Mat grey_small(const cv::Mat& rgb_float) {
  cv::Mat grey;
  cv::cvtColor(rgb_float, grey, cv::COLOR_RGB2GRAY);
  grey.convertTo(grey, CV_8U, 255.0);
  cv::Mat small;
  cv::resize(grey, small, {}, 1.0 / FLOW_SCALE, 1.0 / FLOW_SCALE, cv::INTER_AREA);
  return small;
}

cv::Mat small_hole(const cv::Mat& removed, cv::Size size) {
  cv::Mat small;
  cv::resize(removed, small, size, 0, 0, cv::INTER_AREA);
  return small > 0;
}

// The full-size sampling map over `box` from frame t to a neighbour: where
// each of t's pixels is in the neighbour, along the background's flow.
cv::Mat sampling_map(const cv::Mat& from_small, const cv::Mat& to_small, const cv::Mat& hole_small,
                     const cv::Rect& box) {
  const cv::Mat small = background_flow(from_small, to_small, hole_small);
  cv::Mat flow;
  cv::resize(small, flow, small.size() * FLOW_SCALE, 0, 0, cv::INTER_LINEAR);
  flow *= FLOW_SCALE;
  cv::Mat map(box.size(), CV_32FC2);
  for (int y = 0; y < box.height; ++y) {
    const int fy = std::min(box.y + y, flow.rows - 1);
    for (int x = 0; x < box.width; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(fy, std::min(box.x + x, flow.cols - 1));
      map.at<cv::Vec2f>(y, x) = {static_cast<float>(box.x + x) + f[0], static_cast<float>(box.y + y) + f[1]};
    }
  }
  return map;
}

// Frame t of (1, C, T, H, W) as float RGB, and back.
cv::Mat float_frame(const at::Tensor& videos, std::int64_t t) {
  const at::Tensor frame = videos[0].select(1, t).permute({1, 2, 0}).contiguous();
  return cv::Mat(static_cast<int>(frame.size(0)), static_cast<int>(frame.size(1)), CV_32FC3, frame.data_ptr())
      .clone();
}

at::Tensor videos_of(const std::vector<cv::Mat>& frames) {
  const auto count = static_cast<std::int64_t>(frames.size());
  at::Tensor out = at::empty({1, 3, count, frames.front().rows, frames.front().cols}, at::kFloat);
  for (std::int64_t t = 0; t < count; ++t) {
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) {
      planes.emplace_back(frames.front().rows, frames.front().cols, CV_32F, out[0][c][t].data_ptr());
    }
    cv::split(frames[static_cast<std::size_t>(t)], planes);
  }
  return out;
}

struct Neighbour {
  int source;
  cv::Mat map;  // over the frame's box
};

struct Region {
  cv::Mat removed;  // 255 = removed, full size
  cv::Rect box;     // around it, with a margin; empty when nothing is removed
  std::vector<Neighbour> neighbours;
};

std::vector<Region> regions_of(const std::vector<cv::Mat>& frames, const at::Tensor& mask_video) {
  const auto count = static_cast<int>(frames.size());
  const cv::Rect whole(0, 0, frames.front().cols, frames.front().rows);
  std::vector<cv::Mat> greys;
  for (const cv::Mat& frame : frames) greys.push_back(grey_small(frame));
  std::vector<Region> regions(frames.size());
  for (int t = 0; t < count; ++t) {
    const at::Tensor levels = mask_video[0][0][t].mul(255.0).round().clamp(0, 255).to(at::kByte).contiguous();
    const cv::Mat quad(whole.height, whole.width, CV_8U, levels.data_ptr());
    Region& region = regions[static_cast<std::size_t>(t)];
    region.removed = removed_region(quad);
    const cv::Rect tight = cv::boundingRect(region.removed);
    if (tight.empty()) continue;
    region.box = (tight - cv::Point(REGION_MARGIN, REGION_MARGIN) + cv::Size(2 * REGION_MARGIN, 2 * REGION_MARGIN)) &
                 whole;
    const cv::Mat hole = small_hole(region.removed, greys.front().size());
    for (const int s : {t - 1, t + 1}) {
      if (s < 0 || s >= count) continue;
      region.neighbours.push_back(
          {s, sampling_map(greys[static_cast<std::size_t>(t)], greys[static_cast<std::size_t>(s)], hole, region.box)});
    }
  }
  return regions;
}

// One round: each frame's region moved by `amount` toward the mean of its
// neighbours (as they were before the round) warped onto it.
std::vector<cv::Mat> smoothed(const std::vector<cv::Mat>& frames, const std::vector<Region>& regions, double amount) {
  std::vector<cv::Mat> out(frames.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(frames.size())), [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      const Region& region = regions[static_cast<std::size_t>(t)];
      out[static_cast<std::size_t>(t)] = frames[static_cast<std::size_t>(t)].clone();
      if (region.box.empty() || region.neighbours.empty()) continue;
      cv::Mat mean = cv::Mat::zeros(region.box.size(), CV_32FC3);
      for (const Neighbour& neighbour : region.neighbours) {
        cv::Mat sample;
        cv::remap(frames[static_cast<std::size_t>(neighbour.source)], sample, neighbour.map, cv::noArray(),
                  cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        mean += sample;
      }
      mean /= static_cast<double>(region.neighbours.size());
      cv::Mat patch = out[static_cast<std::size_t>(t)](region.box);
      cv::Mat moved;
      cv::addWeighted(patch, 1.0 - amount, mean, amount, 0.0, moved);
      moved.copyTo(patch, region.removed(region.box));
    }
  });
  return out;
}

// Latent frame `latent_t`'s first three channels (repeated when fewer),
// enlarged to the picture and scaled to unit deviation, as float RGB.
cv::Mat grain_of(const at::Tensor& latents, std::int64_t latent_t, cv::Size size) {
  at::Tensor planes = latents[0][latent_t].to(at::kCPU).to(at::kFloat);
  while (planes.size(0) < 3) planes = at::cat({planes, planes}, 0);
  planes = planes.narrow(0, 0, 3).unsqueeze(0);
  at::Tensor big = at::upsample_bilinear2d(planes, {size.height, size.width}, false)[0];
  const double deviation = big.std().item<double>();
  if (deviation > 0) big = big / deviation;
  const at::Tensor hwc = big.permute({1, 2, 0}).contiguous();
  return cv::Mat(size.height, size.width, CV_32FC3, hwc.data_ptr()).clone();
}

void check_call(const Pipeline& pipeline, const PipelineCall& call) {
  const at::Tensor& video = call.video;
  if (!video.defined() || video.dim() != 5 || video.size(0) != 1 || video.size(1) != 3 ||
      video.size(3) != call.height || video.size(4) != call.width) {
    throw ValueError(fmt::format("video must be (1, 3, T, {}, {}), got {}", call.height, call.width,
                                 video.defined() ? shape_of(video) : std::string("none")));
  }
  const at::Tensor& mask = call.mask_video;
  if (!mask.defined() || mask.dim() != 5 || mask.size(0) != 1 || mask.size(1) != 1 ||
      mask.size(2) != video.size(2) || mask.size(3) != call.height || mask.size(4) != call.width) {
    throw ValueError(fmt::format("mask_video must be (1, 1, {}, {}, {}), got {}", video.size(2), call.height,
                                 call.width, mask.defined() ? shape_of(mask) : std::string("none")));
  }
  const Json vae_config = pipeline.vae ? pipeline.vae->config : AutoencoderKL().config;
  const std::int64_t compression = vae_config.at("temporal_compression_ratio").get<std::int64_t>();
  const std::int64_t channels = vae_config.at("latent_channels").get<std::int64_t>();
  const std::int64_t scale = pipeline.vae_scale_factor_spatial;
  const std::vector<std::int64_t> expected = {1, (video.size(2) - 1) / compression + 1, channels,
                                              call.height / scale, call.width / scale};
  if (!call.latents.defined() || call.latents.sizes() != at::IntArrayRef(expected)) {
    throw ValueError(fmt::format("latents must be (1, T, C, H, W) = (1, {}, {}, {}, {}), got {}", expected[1],
                                 expected[2], expected[3], expected[4],
                                 call.latents.defined() ? shape_of(call.latents) : std::string("none")));
  }
}

}  // namespace

// ---------------------------------------------------------------- rp

std::vector<cv::Mat> load_video(const std::string& path) {
  std::vector<cv::Mat> frames = decode_movie(path);
  for (cv::Mat& frame : frames) cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
  return frames;
}

std::vector<cv::Mat> resize_images_to_hold(const std::vector<cv::Mat>& images, int height, int width) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& image : images) {
    const double scale = std::max(static_cast<double>(height) / image.rows, static_cast<double>(width) / image.cols);
    const cv::Size size(std::max(width, static_cast<int>(std::lround(image.cols * scale))),
                        std::max(height, static_cast<int>(std::lround(image.rows * scale))));
    if (size == image.size()) {
      out.push_back(image);
      continue;
    }
    cv::Mat resized;
    cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
    out.push_back(resized);
  }
  return out;
}

std::vector<cv::Mat> crop_images(const std::vector<cv::Mat>& images, int height, int width,
                                 const std::string& origin) {
  if (origin != "center" && origin != "top left") {
    throw ValueError("crop origin must be 'center' or 'top left', not " + text::repr(origin));
  }
  std::vector<cv::Mat> out;
  for (const cv::Mat& image : images) {
    const int left = origin == "center" ? (image.cols - width) / 2 : 0;
    const int top = origin == "center" ? (image.rows - height) / 2 : 0;
    cv::Mat crop = cv::Mat::zeros(height, width, image.type());
    const cv::Rect wanted(left, top, width, height);
    const cv::Rect there = wanted & cv::Rect(0, 0, image.cols, image.rows);
    if (!there.empty()) image(there).copyTo(crop(there - wanted.tl()));
    out.push_back(crop);
  }
  return out;
}

at::Tensor as_numpy_array(const std::vector<cv::Mat>& images) {
  if (images.empty()) throw ValueError("as_numpy_array has no picture");
  const cv::Mat& first = images.front();
  if (first.depth() != CV_8U) throw ValueError("as_numpy_array takes 8-bit pictures");
  at::Tensor out = at::empty({static_cast<std::int64_t>(images.size()), first.rows, first.cols, first.channels()},
                             at::kByte);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const cv::Mat& image = images[i];
    if (image.size() != first.size() || image.type() != first.type()) {
      throw ValueError(fmt::format("as_numpy_array: picture {} is {}x{}, the first {}x{}", i, image.cols, image.rows,
                                   first.cols, first.rows));
    }
    cv::Mat into(first.rows, first.cols, first.type(), out[static_cast<std::int64_t>(i)].data_ptr());
    image.copyTo(into);
  }
  return out;
}

// ---------------------------------------------------------------- videox_fun.utils.utils

at::Tensor temporal_padding(const at::Tensor& tensor, std::int64_t min_length, std::int64_t max_length,
                            std::int64_t dim) {
  const std::int64_t length = tensor.size(dim);
  if (length == 0) throw ValueError("temporal_padding of an empty tensor");
  if (length > max_length) return tensor.narrow(dim, 0, max_length);
  if (length >= min_length) return tensor;
  std::vector<std::int64_t> repeats(static_cast<std::size_t>(tensor.dim()), 1);
  repeats[static_cast<std::size_t>(dim)] = min_length - length;
  return at::cat({tensor, tensor.narrow(dim, length - 1, 1).repeat(repeats)}, dim);
}

std::tuple<at::Tensor, at::Tensor, std::string, std::string> get_video_mask_input(
    const std::string& name, const VideoMaskInputOptions& options) {
  const stdfs::path folder = stdfs::path(options.data_rootdir) / name;
  const FrameSize size{options.sample_size.first, options.sample_size.second};
  if (size.height <= 0 || size.width <= 0) {
    throw ValueError(fmt::format("sample_size must be positive, got ({}, {})", size.height, size.width));
  }
  const std::vector<cv::Mat> frames = read_movie(folder / "input_video.mp4", options.max_video_length, size,
                                                 cv::INTER_AREA);
  std::vector<cv::Mat> masks = read_movie(folder / "quadmask_0.mp4", options.max_video_length, size,
                                          cv::INTER_NEAREST);
  if (masks.size() < frames.size()) {
    throw ValueError((folder / "quadmask_0.mp4").string() + " has " + std::to_string(masks.size()) +
                     " frame(s) for the video's " + std::to_string(frames.size()));
  }
  masks.resize(frames.size());
  for (cv::Mat& mask : masks) {
    cv::cvtColor(mask, mask, cv::COLOR_BGR2GRAY);
    if (options.dilate_width > 0) {
      const int side = 2 * static_cast<int>(options.dilate_width) + 1;
      cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, {side, side}));
    }
  }
  at::Tensor mask_video = as_videos(masks);
  return {as_videos(frames), mask_video, prompt_of(folder / "prompt.json"), folder.string()};
}

// ---------------------------------------------------------------- RAFT-large

std::shared_ptr<nn::Module> raft_large(const std::optional<std::string>& weights, bool /*progress*/) {
  if (weights) throw ValueError("raft_large fetches no weights; load them from a local file");
  const auto leaf = [](std::vector<std::int64_t> shape) {
    auto module = std::make_shared<nn::Module>("Conv2d");
    module->register_parameter("weight", at::zeros(shape));
    return module;
  };
  auto network = std::make_shared<nn::Module>("RAFT");
  auto encoder = network->register_module("feature_encoder", std::make_shared<nn::Module>("FeatureEncoder"));
  auto block = encoder->register_module("convnormrelu", std::make_shared<nn::Module>("Conv2dNormActivation"));
  block->register_module("0", leaf({8, 3, 7, 7}));
  auto update = network->register_module("update_block", std::make_shared<nn::Module>("UpdateBlock"));
  auto head = update->register_module("flow_head", std::make_shared<nn::Module>("FlowHead"));
  head->register_module("conv2", leaf({2, 8, 3, 3}));
  log("RAFT-large stand-in: its parameters are held, the flow comes from OpenCV DIS");
  return network;
}

// ---------------------------------------------------------------- the refinement

double plate_noise_level(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed) {
  if (frames.size() < 2) return 0.0;
  const int pairs = std::min<int>(NOISE_PAIRS, static_cast<int>(frames.size()) - 1);
  std::vector<float> differences;
  for (int i = 0; i < pairs; ++i) {
    const auto t = static_cast<std::size_t>(pairs == 1 ? 0 : i * (static_cast<int>(frames.size()) - 2) / (pairs - 1));
    cv::Mat a, b;
    cv::cvtColor(frames[t], a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(frames[t + 1], b, cv::COLOR_BGR2GRAY);
    a.convertTo(a, CV_32F, frames[t].depth() == CV_8U ? 1.0 / 255.0 : 1.0);
    b.convertTo(b, CV_32F, frames[t].depth() == CV_8U ? 1.0 / 255.0 : 1.0);
    cv::Mat a8, b8;
    a.convertTo(a8, CV_8U, 255.0);
    b.convertTo(b8, CV_8U, 255.0);
    const cv::Rect whole(0, 0, a.cols, a.rows);
    cv::Mat small_a, small_b;
    cv::resize(a8, small_a, {}, 1.0 / FLOW_SCALE, 1.0 / FLOW_SCALE, cv::INTER_AREA);
    cv::resize(b8, small_b, {}, 1.0 / FLOW_SCALE, 1.0 / FLOW_SCALE, cv::INTER_AREA);
    const cv::Mat map = sampling_map(small_a, small_b, small_hole(removed[t], small_a.size()), whole);
    cv::Mat aligned, removed_there;
    cv::remap(b, aligned, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(removed[t + 1], removed_there, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
              cv::Scalar(255));
    for (int y = EDGE; y < a.rows - EDGE; ++y) {
      for (int x = EDGE; x < a.cols - EDGE; ++x) {
        if (removed[t].at<std::uint8_t>(y, x) != 0 || removed_there.at<std::uint8_t>(y, x) != 0) continue;
        differences.push_back(std::abs(a.at<float>(y, x) - aligned.at<float>(y, x)));
      }
    }
  }
  if (differences.empty()) return 0.0;
  const auto middle = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
  std::nth_element(differences.begin(), middle, differences.end());
  // The median absolute difference of two equally noisy frames, as the
  // deviation of one frame's noise.
  return 1.4826 * static_cast<double>(*middle) / std::sqrt(2.0);
}

PipelineOutput Pipeline::operator()(const std::string& prompt, const PipelineCall& call) {
  check_call(*this, call);
  if (_get_t5_prompt_embeds) {
    _get_t5_prompt_embeds(PromptArgs{.prompt = prompt});
    _get_t5_prompt_embeds(PromptArgs{.prompt = call.negative_prompt});
  }
  log("VOID runtime: the classical refinement (temporal smoothing along DIS flow, grain from the warped noise) "
      "uses neither guidance nor the prompt embeddings");
  const OnCard on_card(*this);
  const OneTensorThread one_thread;
  const at::Tensor video = call.video.detach().to(at::kCPU).to(at::kFloat).contiguous();
  const std::int64_t count = video.size(2);
  std::vector<cv::Mat> frames;
  for (std::int64_t t = 0; t < count; ++t) frames.push_back(float_frame(video, t));
  const at::Tensor mask = call.mask_video.detach().to(at::kCPU).to(at::kFloat).contiguous();
  const std::vector<Region> regions = regions_of(frames, mask);
  std::vector<cv::Mat> removed;
  for (const Region& region : regions) removed.push_back(region.removed);
  const double noise_level = plate_noise_level(frames, removed);

  const double amount = 0.5 * std::clamp(call.strength, 0.0, 1.0);
  at::Tensor latents = call.latents;
  for (std::int64_t step = 0; step < call.num_inference_steps; ++step) {
    frames = smoothed(frames, regions, amount);
    if (call.callback_on_step_end) {
      const double timestep = 1000.0 * (1.0 - static_cast<double>(step) / static_cast<double>(call.num_inference_steps));
      const CallbackKwargs back = call.callback_on_step_end(*this, step, timestep, {{"latents", latents}});
      if (const auto it = back.find("latents"); it != back.end() && it->second.defined()) latents = it->second;
    }
  }

  const Json vae_config = vae ? vae->config : AutoencoderKL().config;
  const std::int64_t compression = vae_config.at("temporal_compression_ratio").get<std::int64_t>();
  for (std::int64_t t = 0; t < count; ++t) {
    const Region& region = regions[static_cast<std::size_t>(t)];
    if (region.box.empty() || noise_level <= 0) continue;
    cv::Mat& frame = frames[static_cast<std::size_t>(t)];
    const cv::Mat grain = grain_of(latents, std::min(t / compression, latents.size(1) - 1), frame.size());
    cv::Mat grainy;
    cv::scaleAdd(grain, noise_level, frame, grainy);
    grainy.copyTo(frame, region.removed);
    cv::min(cv::max(frame, 0.0), 1.0, frame);
  }
  return {.videos = videos_of(frames)};
}

}  // namespace twk::models::void_runtime
