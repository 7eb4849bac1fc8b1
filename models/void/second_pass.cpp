// The runtime's second-pass pieces and the pipeline's call on the classical
// refinement.

#include "models/void/second_pass.hpp"

#include <ATen/ATen.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <new>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/models.hpp"
#include "models/void/video_io.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;

// Gives the sizes as error messages quote them, such as "(1, 2, 16, 8, 12)". The callers test
// defined() first and write "none" for a tensor that isn't.
std::string shape_of(const at::Tensor& tensor) {
  std::vector<std::string> sizes;
  for (const std::int64_t size : tensor.sizes()) sizes.push_back(std::to_string(size));
  return "(" + text::join(sizes, ", ") + ")";
}

// Plane c of frame t of a contiguous (1, C, T, H, W) float video, over its data.
cv::Mat plane_of(const at::Tensor& videos, std::int64_t c, std::int64_t t) {
  const int height = static_cast<int>(videos.size(3));
  const int width = static_cast<int>(videos.size(4));
  // Planes lie channel by channel, so with T = 9 the plane c = 1, t = 2 is number 1 * 9 + 2 = 11.
  // The Mat built on this pointer owns nothing: writes go into the tensor, which must outlive it.
  float* const data = videos.data_ptr<float>() + (c * videos.size(2) + t) * height * width;
  return cv::Mat(height, width, CV_32F, data);
}

// A contiguous float copy of a (1, C, T, H, W) video on the CPU, made plane
// by plane in parallel.
at::Tensor copy_of(const at::Tensor& video) {
  // These conversions return the same storage when the video is already a contiguous CPU float
  // tensor, so the plane copies below are what keep later repairs out of the caller's video.
  const at::Tensor from = video.detach().to(at::kCPU).to(at::kFloat).contiguous();
  const at::Tensor out = empty_on_huge_pages(from.sizes().vec());
  const std::int64_t count = from.size(2);
  cv::parallel_for_(cv::Range(0, static_cast<int>(from.size(1) * count)), [&](const cv::Range& range) {
    // Index i counts planes across all channels: with 9 frames, i = 11 is channel 1, frame 2. Each
    // task writes a different plane, so the threads need no lock.
    for (int i = range.start; i < range.end; ++i) {
      cv::Mat into = plane_of(out, i / count, i % count);
      plane_of(from, i / count, i % count).copyTo(into);
    }
  });
  return out;
}

// Frame t of a contiguous (1, 3, T, H, W) float RGB video in 8-bit BGR.
cv::Mat bgr_frame(const at::Tensor& videos, std::int64_t t) {
  std::vector<cv::Mat> planes(3);
  for (int c = 0; c < 3; ++c) {
    // Index 2 - c turns RGB planes into BGR order. convertTo rounds and clamps to 0..255, so 0.2
    // becomes 51 and a value above 1 becomes 255.
    plane_of(videos, c, t).convertTo(planes[static_cast<std::size_t>(2 - c)], CV_8U, 255.0);
  }
  cv::Mat bgr;
  cv::merge(planes, bgr);
  return bgr;
}

// A frame the refinement holds: as read (8-bit BGR), its removed region,
// its quad-mask levels and the float RGB planes it is repaired in (of
// `video`, its own (1, 3, 1, H, W) tensor, for a streamed clip, made only
// when its fill has come).
struct HeldFrame {
  // Stays as it was read while the planes change, so both the fills and the repair test work from
  // unrepaired pixels.
  cv::Mat as_read;
  cv::Mat removed;
  cv::Mat levels;
  // Views in RGB order, while as_read is BGR. They point into the output video or into `video`
  // below, so repairing them writes the result directly.
  std::array<cv::Mat, 3> planes;
  // Owns the memory behind the planes of a streamed frame; it stays undefined for a whole video,
  // whose planes belong to the output tensor.
  at::Tensor video;
};

// The frame's removed region repaired: where what the other frames show of
// its background (`fill`) says that the pixel (as read) is something else
// (further from the samples' median than the samples stray), it is moved by
// `amount` toward the fill (the median with a sample's grain). Pixels no
// other frame shows keep theirs.
void repair(HeldFrame& held, const TemporalFill& fill, double amount) {
  // An empty region gives an empty box, so a frame with nothing removed passes through untouched.
  const cv::Rect box = cv::boundingRect(held.removed);
  for (int y = box.y; y < box.br().y; ++y) {
    for (int x = box.x; x < box.br().x; ++x) {
      if (held.removed.at<std::uint8_t>(y, x) == 0 || fill.never_seen.at<std::uint8_t>(y, x) != 0) continue;
      const cv::Vec3b& level = held.as_read.at<cv::Vec3b>(y, x);
      const cv::Vec3b& median = fill.median.at<cv::Vec3b>(y, x);
      double off = 0;
      // The largest difference over the three channels decides: level (200, 40, 40) against median
      // (190, 45, 40) gives 10. A pixel that is wrong in one channel alone is therefore still
      // caught.
      for (int c = 0; c < 3; ++c) off = std::max(off, std::abs(static_cast<double>(level[c]) - median[c]));
      // A pixel exactly at the reach is kept. This leaves good background with its own noise
      // instead of replacing it.
      if (off <= fill.reach) continue;
      const cv::Vec3b& filled = fill.frame.at<cv::Vec3b>(y, x);
      for (std::size_t c = 0; c < 3; ++c) {
        float& value = held.planes[c].at<float>(y, x);
        // A linear blend in 0..1, with 2 - c matching the RGB plane to the BGR fill. From 0.5
        // toward a fill of 255 with amount 0.5 it gives 0.75; amount 1 lands on the fill, amount 0
        // changes nothing.
        value += static_cast<float>(amount * (filled[2 - c] / 255.0 - value));
      }
    }
  }
}

// The frames stream through their windows' fills and are repaired as their
// fills come, in num_inference_steps shares of the clip, the step callback
// after each share; each repaired frame goes to `done`, in order, and is let
// go; `open` gives a frame its planes just before its repair. Returns the
// most frames held at once.
std::int64_t refine(Pipeline& pipeline, const PipelineCall& call, std::int64_t count,
                    const std::function<HeldFrame(std::int64_t t)>& next,
                    const std::function<void(HeldFrame& frame)>& open,
                    const std::function<void(HeldFrame& frame)>& done) {
  // Outside 0..1 the blend in repair would overshoot the fill or move away from it.
  const double amount = std::clamp(call.strength, 0.0, 1.0);
  // Passed from one callback to the next; the repair itself doesn't read it.
  at::Tensor latents = call.latents;
  std::int64_t step = 0;
  const auto end_steps = [&](std::int64_t up_to) {
    // Step s ends once (s + 1) * count / steps frames are repaired, in whole numbers: 9 frames in
    // 6 steps end at 1, 3, 4, 6, 7 and 9. The step test comes first, so a step count of 0 never
    // reaches the division.
    for (; step < call.num_inference_steps && (step + 1) * count / call.num_inference_steps <= up_to; ++step) {
      if (!call.callback_on_step_end) continue;
      // Falls evenly from 1000: with 4 steps the callbacks get 1000, 750, 500 and 250.
      const double timestep = 1000.0 * (1.0 - static_cast<double>(step) / static_cast<double>(call.num_inference_steps));
      const CallbackKwargs back = call.callback_on_step_end(pipeline, step, timestep, {{"latents", latents}});
      // A callback may replace the latents for the following steps; if it leaves them out or
      // returns an undefined tensor, the current ones stay.
      if (const auto it = back.find("latents"); it != back.end() && it->second.defined()) latents = it->second;
    }
  };
  // Oldest first. Fills come back in the same order, so fill i belongs to awaiting[i]; pushing or
  // popping anywhere else would pair frames with the wrong fills.
  std::deque<HeldFrame> awaiting;  // read, not yet repaired
  std::int64_t most_held = 0;
  std::int64_t repaired = 0;
  const auto repair_all = [&](const std::vector<TemporalFill>& fills) {
    // Each index touches its own frame and the deque keeps its size during the loop, so the
    // references stay valid. `open` runs on these threads too and must not share state between
    // frames.
    cv::parallel_for_(cv::Range(0, static_cast<int>(fills.size())), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        HeldFrame& frame = awaiting[static_cast<std::size_t>(i)];
        open(frame);
        repair(frame, fills[static_cast<std::size_t>(i)], amount);
      }
    });
    // Handing over happens after the parallel part, one frame at a time from the front, so `done`
    // sees clip order and needs no locking. The pop then drops the frame's buffers.
    for (std::size_t i = 0; i < fills.size(); ++i) {
      done(awaiting.front());
      awaiting.pop_front();
    }
    repaired += static_cast<std::int64_t>(fills.size());
    end_steps(repaired);
  };
  // With more steps than frames the first shares are empty: 3 frames in 6 steps put the first
  // threshold at 0, and that step ends here before any frame is read.
  end_steps(0);
  TemporalFillStream fills(static_cast<int>(call.num_frames));
  for (std::int64_t t = 0; t < count; ++t) {
    awaiting.push_back(next(t));
    // Counted before the repair below can shorten the queue, since the peak is right after a push.
    most_held = std::max(most_held, static_cast<std::int64_t>(awaiting.size()));
    // One push may return no fills or several, depending on what the stream can complete; with
    // none, this call changes nothing.
    repair_all(fills.push(awaiting.back().as_read, awaiting.back().removed));
  }
  // Frames still waiting when the clip ends get their fills here.
  repair_all(fills.finish());
  // The last share's threshold is `count` itself, so this closes whatever step is still open.
  end_steps(count);
  // The fill stream keeps frames of its own, so the larger of the two peaks is reported.
  return std::max<std::int64_t>(most_held, fills.most_held());
}

// Frame t of a whole contiguous video and its quad-mask levels, repaired in place.
HeldFrame whole_video_frame(const at::Tensor& videos, const at::Tensor& mask, std::int64_t t) {
  // The 8-bit picture is a separate copy taken before this frame's repair, because the planes
  // beside it are views into the same video that will be overwritten.
  HeldFrame held{.as_read = bgr_frame(videos, t),
                 .planes = {plane_of(videos, 0, t), plane_of(videos, 1, t), plane_of(videos, 2, t)}};
  // The mask has a single channel, hence plane 0; scaling by 255 brings its 0..1 values back to
  // the 8-bit levels removed_region takes.
  plane_of(mask, 0, t).convertTo(held.levels, CV_8U, 255.0);
  held.removed = removed_region(held.levels);
  return held;
}

// The next frame of a streamed clip, in planes of its own. ValueError when
// the clip has ended or the frame is not the call's size.
HeldFrame streamed_frame(const StreamedClip& clip, const PipelineCall& call, std::int64_t t) {
  // A clip without a `next` function is treated as one that has already ended. Since t counts from
  // 0, it is also the number of frames delivered so far, which the message reports.
  std::optional<std::pair<cv::Mat, cv::Mat>> read = clip.next ? clip.next() : std::nullopt;
  if (!read) throw ValueError(fmt::format("the clip ended after {} of its {} frame(s)", t, clip.frames));
  auto& [picture, levels] = *read;
  const cv::Size size(static_cast<int>(call.width), static_cast<int>(call.height));
  // Types are checked along with sizes because repair reads pixels through at<cv::Vec3b>, which
  // relies on the matrix really having that layout.
  if (picture.size() != size || picture.type() != CV_8UC3 || levels.size() != size || levels.type() != CV_8UC1) {
    throw ValueError(fmt::format("frame {} of the clip must be {}x{} 8-bit BGR with 8-bit levels, got {}x{} and {}x{}",
                                 t, size.width, size.height, picture.cols, picture.rows, levels.cols, levels.rows));
  }
  // These are Mat headers sharing pixels with what `next` returned, so the source must not reuse
  // those buffers while the frame is held.
  return {.as_read = picture, .removed = removed_region(levels), .levels = levels};
}

// A streamed frame's float planes, of a tensor of its own.
void open_streamed(HeldFrame& held) {
  // Done just before the repair because floats take 12 bytes a pixel against 3 for the picture;
  // waiting frames stay small. The tensor is stored first, since the planes point into it.
  held.video = as_videos({held.as_read});
  for (int c = 0; c < 3; ++c) held.planes[static_cast<std::size_t>(c)] = plane_of(held.video, c, 0);
}

// The latents' expected shape for `frames` frames.
void check_latents(const Pipeline& pipeline, const PipelineCall& call, std::int64_t frames) {
  // Without a VAE in the pipeline, a default-built one supplies the ratios.
  const Json vae_config = pipeline.vae ? pipeline.vae->config : AutoencoderKL().config;
  const std::int64_t compression = vae_config.at("temporal_compression_ratio").get<std::int64_t>();
  const std::int64_t channels = vae_config.at("latent_channels").get<std::int64_t>();
  const std::int64_t scale = pipeline.vae_scale_factor_spatial;
  // The first frame has a latent of its own and the rest are grouped: with compression 4, 9 frames
  // give 8 / 4 + 1 = 3 and 90 give 89 / 4 + 1 = 23. A 64x96 picture at scale 8 gives 8x12.
  const std::vector<std::int64_t> expected = {1, (frames - 1) / compression + 1, channels, call.height / scale,
                                              call.width / scale};
  if (!call.latents.defined() || call.latents.sizes() != at::IntArrayRef(expected)) {
    throw ValueError(fmt::format("latents must be (1, T, C, H, W) = (1, {}, {}, {}, {}), got {}", expected[1],
                                 expected[2], expected[3], expected[4],
                                 call.latents.defined() ? shape_of(call.latents) : std::string("none")));
  }
}

void check_call(const Pipeline& pipeline, const PipelineCall& call) {
  // A clip takes precedence over `video` and `mask_video`, which are then not looked at. Its
  // picture sizes can't be known yet, so streamed_frame checks them as frames arrive.
  if (call.clip) {
    if (call.clip->frames < 1) throw ValueError("a streamed clip needs a frame or more");
    check_latents(pipeline, call, call.clip->frames);
    return;
  }
  const at::Tensor& video = call.video;
  // The order matters: defined() and dim() come before size(k), which would raise a library error
  // instead of this message on a tensor with too few axes.
  if (!video.defined() || video.dim() != 5 || video.size(0) != 1 || video.size(1) != 3 ||
      video.size(3) != call.height || video.size(4) != call.width) {
    throw ValueError(fmt::format("video must be (1, 3, T, {}, {}), got {}", call.height, call.width,
                                 video.defined() ? shape_of(video) : std::string("none")));
  }
  const at::Tensor& mask = call.mask_video;
  // The mask needs one channel and as many frames as the video, because whole_video_frame reads
  // both at the same t.
  if (!mask.defined() || mask.dim() != 5 || mask.size(0) != 1 || mask.size(1) != 1 ||
      mask.size(2) != video.size(2) || mask.size(3) != call.height || mask.size(4) != call.width) {
    throw ValueError(fmt::format("mask_video must be (1, 1, {}, {}, {}), got {}", video.size(2), call.height,
                                 call.width, mask.defined() ? shape_of(mask) : std::string("none")));
  }
  check_latents(pipeline, call, video.size(2));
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
    // The larger ratio makes both sides cover the box: 100x50 into 40x40 gives max(40 / 50, 40 /
    // 100) = 0.8, so 80x40. The smaller ratio would leave one side short.
    const double scale = std::max(static_cast<double>(height) / image.rows, static_cast<double>(width) / image.cols);
    // The max keeps a side from rounding to less than the box.
    const cv::Size size(std::max(width, static_cast<int>(std::lround(image.cols * scale))),
                        std::max(height, static_cast<int>(std::lround(image.rows * scale))));
    if (size == image.size()) {
      // Pushed without a copy, so this entry shares its pixels with the input picture.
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
    // Negative when the picture is smaller than the crop: 50 rows centred in 60 give top = -5.
    const int left = origin == "center" ? (image.cols - width) / 2 : 0;
    const int top = origin == "center" ? (image.rows - height) / 2 : 0;
    cv::Mat crop = cv::Mat::zeros(height, width, image.type());
    const cv::Rect wanted(left, top, width, height);
    // Clips the wanted area to the picture. For those 50 rows in 60, the area from row -5 is cut
    // to rows 0..49.
    const cv::Rect there = wanted & cv::Rect(0, 0, image.cols, image.rows);
    // Subtracting the wanted corner turns picture coordinates into crop coordinates, so rows 0..49
    // land on 5..54 and the zeros around them remain.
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
    // Besides giving a clear error, this keeps the copy below valid: copyTo reallocates a
    // destination of another size or type, and the tensor would then stay unwritten.
    if (image.size() != first.size() || image.type() != first.type()) {
      throw ValueError(fmt::format("as_numpy_array: picture {} is {}x{}, the first {}x{}", i, image.cols, image.rows,
                                   first.cols, first.rows));
    }
    // A header over picture i's bytes inside the tensor, whose rows are packed without gaps, so
    // the copy fills the tensor directly.
    cv::Mat into(first.rows, first.cols, first.type(), out[static_cast<std::int64_t>(i)].data_ptr());
    image.copyTo(into);
  }
  return out;
}

// ---------------------------------------------------------------- videox_fun.utils.utils

at::Tensor temporal_padding(const at::Tensor& tensor, std::int64_t min_length, std::int64_t max_length,
                            std::int64_t dim) {
  const std::int64_t length = tensor.size(dim);
  // There is no last entry to repeat.
  if (length == 0) throw ValueError("temporal_padding of an empty tensor");
  // The cut result is a view sharing storage with the input, while a padded one is new memory.
  if (length > max_length) return tensor.narrow(dim, 0, max_length);
  if (length >= min_length) return tensor;
  std::vector<std::int64_t> repeats(static_cast<std::size_t>(tensor.dim()), 1);
  // Repeats the last entry along `dim` alone: {0, 1, 2} with min_length 5 repeats it 5 - 3 = 2
  // times, giving {0, 1, 2, 2, 2}. `dim` must be counted from the front, as it indexes this list.
  repeats[static_cast<std::size_t>(dim)] = min_length - length;
  return at::cat({tensor, tensor.narrow(dim, length - 1, 1).repeat(repeats)}, dim);
}

namespace {

// Called from the constructor's initializer list ahead of the two readers, so a bad size is
// refused before either movie is opened.
FrameSize checked_size(const VideoMaskInputOptions& options) {
  const FrameSize size{options.sample_size.first, options.sample_size.second};
  if (size.height <= 0 || size.width <= 0) {
    throw ValueError(fmt::format("sample_size must be positive, got ({}, {})", size.height, size.width));
  }
  return size;
}

}  // namespace

VideoMaskFrames::VideoMaskFrames(const std::string& name, const VideoMaskInputOptions& options)
    : folder_(stdfs::path(options.data_rootdir) / name),
      size_(checked_size(options)),
      video_(folder_ / "input_video.mp4", options.max_video_length),
      masks_(folder_ / "quadmask_0.mp4", options.max_video_length) {
  if (options.dilate_width > 0) {
    // An odd side puts the centre on the pixel itself: dilate_width 2 gives a 5x5 ellipse reaching
    // 2 pixels each way. With width 0 grow_ stays empty and next() skips the erosion.
    const int side = 2 * static_cast<int>(options.dilate_width) + 1;
    grow_ = cv::getStructuringElement(cv::MORPH_ELLIPSE, {side, side});
  }
}

std::optional<std::pair<cv::Mat, cv::Mat>> VideoMaskFrames::next() {
  // The video sets the length: when it ends, mask frames beyond it are simply not read.
  std::optional<cv::Mat> frame = video_.next();
  if (!frame) return std::nullopt;
  std::optional<cv::Mat> mask = masks_.next();
  if (!mask) {
    // The current video frame is already read but not counted in read_, hence the 1. Reading on to
    // the end gives the message the full count: a 5-frame mask and a 9-frame video count 6, then 3
    // more.
    std::int64_t frames = read_ + 1;
    while (video_.next()) ++frames;
    throw ValueError((folder_ / "quadmask_0.mp4").string() + " has " + std::to_string(read_) +
                     " frame(s) for the video's " + std::to_string(frames));
  }
  ++read_;
  std::pair<cv::Mat, cv::Mat> out;
  cv::resize(*frame, out.first, {size_.width, size_.height}, 0, 0, cv::INTER_AREA);
  // Nearest neighbour keeps the mask's exact levels; averaging, as used for the picture, would
  // create in-between levels along edges and shift the removed region.
  cv::resize(*mask, out.second, {size_.width, size_.height}, 0, 0, cv::INTER_NEAREST);
  cv::cvtColor(out.second, out.second, cv::COLOR_BGR2GRAY);
  // The quad mask's low levels are the removed region: eroding the levels grows it.
  if (!grow_.empty()) cv::erode(out.second, out.second, grow_);
  return out;
}

std::tuple<at::Tensor, at::Tensor, std::string, std::string> get_video_mask_input(
    const std::string& name, const VideoMaskInputOptions& options) {
  VideoMaskFrames input(name, options);
  std::vector<cv::Mat> frames, masks;
  // Collects all frames in memory before building the tensors, so a long shot is better read
  // through VideoMaskFrames itself.
  while (std::optional<std::pair<cv::Mat, cv::Mat>> read = input.next()) {
    frames.push_back(std::move(read->first));
    masks.push_back(std::move(read->second));
  }
  return {as_videos(frames), as_videos(masks), prompt_of(input.folder() / "prompt.json"), input.folder().string()};
}

// ---------------------------------------------------------------- RAFT-large

std::shared_ptr<nn::Module> raft_large(const std::optional<std::string>& weights, bool /*progress*/) {
  if (weights) throw ValueError("raft_large fetches no weights; load them from a local file");
  // Builds a module with one zero `weight`; its shape is (out channels, in channels, kernel
  // height, kernel width).
  const auto leaf = [](std::vector<std::int64_t> shape) {
    auto module = std::make_shared<nn::Module>("Conv2d");
    module->register_parameter("weight", at::zeros(shape));
    return module;
  };
  auto network = std::make_shared<nn::Module>("RAFT");
  auto encoder = network->register_module("feature_encoder", std::make_shared<nn::Module>("FeatureEncoder"));
  auto block = encoder->register_module("convnormrelu", std::make_shared<nn::Module>("Conv2dNormActivation"));
  // The nested names form the parameter's path, feature_encoder.convnormrelu.0.weight. Renaming a
  // level changes the key a weight file must contain.
  block->register_module("0", leaf({8, 3, 7, 7}));
  auto update = network->register_module("update_block", std::make_shared<nn::Module>("UpdateBlock"));
  auto head = update->register_module("flow_head", std::make_shared<nn::Module>("FlowHead"));
  head->register_module("conv2", leaf({2, 8, 3, 3}));
  log("RAFT-large stand-in: its parameters are held, the flow comes from OpenCV DIS");
  return network;
}

// ---------------------------------------------------------------- the refinement

PipelineOutput Pipeline::operator()(const std::string& prompt, const PipelineCall& call) {
  // Runs before the prompt hook and the copying, so a malformed call fails without doing that
  // work.
  check_call(*this, call);
  if (_get_t5_prompt_embeds) {
    // Both prompts are passed to the hook if one is set, and what it returns is dropped.
    _get_t5_prompt_embeds(PromptArgs{.prompt = prompt});
    _get_t5_prompt_embeds(PromptArgs{.prompt = call.negative_prompt});
  }
  log("VOID runtime: the classical refinement (the removed region repaired from what the other frames show of its "
      "background) uses neither guidance, the prompt embeddings nor the latents");
  // This guard and the next live until the call returns, so they also cover the step callbacks and
  // the clip's own functions.
  const OnCard on_card(*this);
  const OneTensorThread one_thread;
  PipelineOutput out;
  if (call.clip) {
    const StreamedClip& clip = *call.clip;
    out.most_held = refine(
        *this, call, clip.frames, [&](std::int64_t t) { return streamed_frame(clip, call, t); }, open_streamed,
        [&](HeldFrame& frame) {
          // The tensor handed over holds this one repaired frame, and refine drops its own
          // reference right after. Without `take` the repaired frames are discarded.
          if (clip.take) clip.take(frame.video, frame.levels);
        });
  } else {
    // The frames are repaired in a copy of the video, plane by plane.
    out.videos = copy_of(call.video);
    // May share the caller's storage, which is fine because the mask is just read.
    const at::Tensor mask = call.mask_video.detach().to(at::kCPU).to(at::kFloat).contiguous();
    // Serves as both `open` and `done`: the planes already point into out.videos, so there is
    // nothing to allocate before a repair or hand over after it.
    const auto in_place = [](HeldFrame& /*frame*/) {};
    refine(*this, call, out.videos.size(2), [&](std::int64_t t) { return whole_video_frame(out.videos, mask, t); },
           in_place, in_place);
    // Replaces refine's own count, since the whole video is in memory throughout.
    out.most_held = out.videos.size(2);
  }
  log(fmt::format("VOID runtime: the refinement held at most {} frame(s) at once (window {})", out.most_held,
                  call.num_frames));
  return out;
}

}  // namespace twk::models::void_runtime
