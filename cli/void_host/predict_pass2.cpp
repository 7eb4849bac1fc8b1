// The second pass: predict_pass2 takes a first pass's result (a movie, or a
// folder of delivered EXR frames stitched into one), warps noise along its
// flow, and runs the pipeline once from that noise over the staged inputs.

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/engine_host/messages/void.hpp"
#include "cli/void_host/pass2.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/stitch.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/owner_lock.hpp"
#include "core/text.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/models.hpp"
#include "models/void/second_pass.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace tensors = models::runtime::tensors;

constexpr std::string_view STITCHED_MOVIE = "_pass1_for_warp.mov";
// Pixels round the removed region that pass 2 may still change.
constexpr int FEATHER_PX = 4;
constexpr double PASS2_GUIDANCE = 6.0;
constexpr long long STITCH_FPS = 30;

using app::engine_host::messages::cleanup::PASS2_REQUEST;
using app::engine_host::messages::cleanup::Pass2Request;

long long whole(const Json& value) { return values::to_int(value); }

// A copy of the parameters for the second pass: "pass" "pass2", and
// "guidance_scale" 6.0 unless given. An "fps" of no truth asks for the
// stitch's own rate and leaves the result movie's as it is held.
Json pass2_params(const Json& params) {
  Json copy = params;
  copy["pass"] = "pass2";
  if (!copy.contains("guidance_scale")) copy["guidance_scale"] = PASS2_GUIDANCE;
  if (copy.contains("fps") && !values::truthy(copy["fps"])) copy.erase("fps");
  return copy;
}

}  // namespace

std::string pass2_sequence_name(const Json& video_name, const stdfs::path& pass1_movie) {
  std::string sequence;
  if (values::truthy(video_name)) {
    sequence = values::str(video_name);
  } else {
    const std::string folder = pass1_movie.parent_path().filename().string();
    sequence = folder.empty() ? "clip" : folder;
  }
  for (char& c : sequence) {
    if (c == '/' || c == stdfs::path::preferred_separator) c = '_';
  }
  // "." and ".." would name the staging folder itself or its parent.
  if (sequence.find_first_not_of('.') == std::string::npos) return "clip";
  return sequence;
}

std::pair<long long, long long> pass2_sample_size(const Json& sample_size) {
  const std::string text = values::str(sample_size);
  const std::vector<std::string> parts = text::split(text, "x");
  try {
    if (parts.size() == 2) {
      const long long height = values::to_int(parts[0]);
      const long long width = values::to_int(parts[1]);
      if (height > 0 && width > 0) return {height, width};
    }
  } catch (const ValueError&) {
  }
  throw ValueError("sample_size must be two whole numbers above 0 joined by 'x' (such as 384x672), got " +
                   text::repr(text));
}

long long pass2_video_length(long long max_video_length, long long temporal_compression) {
  if (max_video_length == 1) return 1;
  return values::floor_div(max_video_length - 1, temporal_compression) * temporal_compression + 1;
}

std::array<long long, 4> latent_grid(long long frames, long long temporal_compression, long long height,
                                     long long width, long long latent_scale, long long latent_channels) {
  return {values::floor_div(frames - 1, temporal_compression) + 1, values::floor_div(height, latent_scale),
          values::floor_div(width, latent_scale), latent_channels};
}

stdfs::path pass2_result_movie(const stdfs::path& folder, const std::string& sequence) {
  const std::string prefix = sequence + "-fg=-1_pass2-";
  long long matching = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".mp4")) ++matching;
  }
  // Results removed out of order can leave the counted number taken: the next free one then.
  for (long long number = matching + 1;; ++number) {
    const stdfs::path movie = folder / fmt::format("{}{:04d}.mp4", prefix, number);
    if (!stdfs::exists(movie, ec)) return movie;
  }
}

runtime::StepCallback denoise_callback(const Json& req_id, long long total) {
  return [req_id, total](runtime::Pipeline& /*pipe*/, std::int64_t step_i, double /*timestep*/,
                         const runtime::CallbackKwargs& cb_kwargs) {
    const long long current = static_cast<long long>(step_i) + 1;
    progress(req_id, current, total, fmt::format("denoise {}/{}", current, total));
    return cb_kwargs;
  };
}

namespace {

// The first pass's movie: the one given, or one stitched from a folder of its
// delivered EXR frames into the output folder.
stdfs::path first_pass_movie(const Json& fps, const stdfs::path& given_path, const stdfs::path& output_dir) {
  stdfs::path pass1 = given_path;
  if (fs::is_dir(given_path)) {
    const stdfs::path stitched = output_dir / STITCHED_MOVIE;
    stdfs::create_directories(output_dir);
    const long long rate = values::truthy(fps) ? whole(fps) : STITCH_FPS;
    if (!_stitch_exr_to_prores_mov(given_path, stitched, rate)) {
      throw FileNotFoundError("could not build a Pass 1 movie from " + given_path.string());
    }
    pass1 = stitched;
  }
  if (!fs::is_file(pass1)) throw FileNotFoundError("pass1_video_path not found: " + pass1.string());
  return pass1;
}

// The latent grid of the second pass: `frames` frames of height x width.
struct NoiseGrid {
  long long frames = 0;
  long long height = 0;
  long long width = 0;
  long long compression = 1;  // the VAE's temporal compression
};

// The starting latents: noise warped along the first pass's flow (from the
// noise cache when it holds it, which is then let go) fitted to the latent
// grid on the transformer's device.
at::Tensor warped_latents(VoidServer& server, const Json& req_id, const stdfs::path& pass1,
                          const stdfs::path& staging, const std::string& sequence, const NoiseGrid& grid) {
  const Json& config = *server._config;
  const long long scale = server._pipeline->vae_scale_factor_spatial;
  const std::optional<stdfs::path> cached = _warped_noise_cache_dir(pass1, grid.frames, grid.height, grid.width, scale);
  const stdfs::path noise_dir = cached ? *cached : staging / ("noise_" + sequence);
  _seed_the_run(server._generator.get(), config["system"]["seed"]);
  const stdfs::path noise_file =
      server._generate_warped_noise(pass1, noise_dir, req_id, grid.frames, grid.height, grid.width);
  if (cached) _evict_noise_cache(*cached);

  const std::array<long long, 4> shape = latent_grid(grid.frames, grid.compression, grid.height, grid.width, scale,
                                                     whole(server._vae->config.at("latent_channels")));
  const std::string device = tensors::device_of(server._pipeline->transformer->named_parameters().front().second);
  const at::Tensor latents = VoidServer::_load_and_resize_warped_noise(
      noise_file, {shape.begin(), shape.end()}, device, json::get_str(config["system"], "weight_dtype", "bfloat16"));
  debug("warped_noise: " + text::tuple_text(latents.sizes()) + " " + tensors::dtype_name(latents.scalar_type()) + " for " +
        std::to_string(grid.frames) + " frame(s)");
  return latents;
}

// What the pipeline denoises: the staged inputs, streamed.
struct Pass2Inputs {
  const std::string& prompt;
  const runtime::StreamedClip& clip;
  const at::Tensor& latents;
  long long window = 0;
  long long height = 0;
  long long width = 0;
  long long steps = 0;
};

runtime::PipelineOutput run_pass2_pipeline(VoidServer& server, const Pass2Inputs& in,
                                           const runtime::StepCallback& callback) {
  const at::NoGradGuard no_grad;
  const Json& video_model = (*server._config)["video_model"];
  return (*server._pipeline)(in.prompt,
                             {.num_frames = in.window,
                              .negative_prompt = json::get_str(video_model, "negative_prompt", ""),
                              .height = in.height,
                              .width = in.width,
                              .generator = server._generator.get(),
                              .guidance_scale = values::to_float(video_model.at("guidance_scale")),
                              .num_inference_steps = in.steps,
                              .strength = values::to_float(video_model.at("denoise_strength")),
                              .use_trimask = true,
                              .zero_out_mask_region = values::truthy(video_model.at("zero_out_mask_region")),
                              .use_vae_mask = values::truthy(video_model.at("use_vae_mask")),
                              .stack_mask = values::truthy(video_model.at("stack_mask")),
                              .latents = in.latents,
                              .callback_on_step_end = callback,
                              .clip = in.clip});
}

// The paths of the first pass's own frames (float BGR EXR, in sequence
// order) when it was given as a folder of delivered EXR frames; none for a
// movie.
std::vector<stdfs::path> first_pass_frames(const stdfs::path& given) {
  std::vector<stdfs::path> frames;
  if (!fs::is_dir(given)) return frames;
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(given)) names.push_back(entry.path().filename().string());
  const std::optional<ExrSequence> sequence = exr_sequence_of(names);
  if (!sequence) return frames;
  for (const long long number : sequence->frames) frames.push_back(given / delivery_file_name(sequence->stem, number));
  return frames;
}

cv::Mat first_pass_frame(const stdfs::path& path) {
  cv::Mat frame = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (frame.empty() || frame.type() != CV_32FC3) {
    throw RuntimeError("could not read the first pass's frame " + path.string() + " as a 3-channel EXR");
  }
  return frame;
}

// Pass 2 refines the removed region and a feather round it; every other
// pixel is the first pass's own, from its delivered frames (read a few
// frames ahead, beside the pass): the movie the pass read them through is
// ProRes, which is not lossless.
class FirstPassOutside {
 public:
  explicit FirstPassOutside(std::vector<stdfs::path> first)
      : first_(std::move(first)),
        grow_(cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * FEATHER_PX + 1, 2 * FEATHER_PX + 1))) {}
  ~FirstPassOutside() {
    for (std::future<cv::Mat>& frame : ahead_) frame.wait();
  }
  FirstPassOutside(const FirstPassOutside&) = delete;
  FirstPassOutside& operator=(const FirstPassOutside&) = delete;

  // Frame `frame` ((1, 3, 1, H, W) floats, the next in order) outside its
  // quad mask's changeable region made the first pass's.
  void keep(const at::Tensor& frame, const cv::Mat& levels) {
    const std::size_t t = next_++;
    if (t >= first_.size() || mismatched_) return;
    while (asked_ < first_.size() && asked_ < t + READ_AHEAD) {
      ahead_.push_back(std::async(std::launch::async, first_pass_frame, first_[asked_++]));
    }
    std::future<cv::Mat> read = std::move(ahead_.front());
    ahead_.pop_front();
    const cv::Mat first = read.get();
    const int height = static_cast<int>(frame.size(3)), width = static_cast<int>(frame.size(4));
    if (first.rows != height || first.cols != width) {
      debug(fmt::format("first pass frames are {}x{}, the pass {}x{}: outside the region stays as refined",
                        first.cols, first.rows, width, height));
      mismatched_ = true;
      return;
    }
    cv::Mat changeable;
    cv::dilate(runtime::removed_region(levels), changeable, grow_);
    cv::split(first, bgr_);
    for (int c = 0; c < 3; ++c) {
      cv::Mat plane(height, width, CV_32F, frame[0][c][0].data_ptr());
      bgr_[static_cast<std::size_t>(2 - c)].copyTo(plane, ~changeable);
    }
  }

 private:
  static constexpr std::size_t READ_AHEAD = 4;

  std::vector<stdfs::path> first_;
  cv::Mat grow_;
  std::vector<cv::Mat> bgr_;
  std::deque<std::future<cv::Mat>> ahead_;
  std::size_t asked_ = 0;
  std::size_t next_ = 0;
  bool mismatched_ = false;
};

// The frames the second pass refines: the staged input's, at most `limit`.
// A first pass given as delivered frames has as many as the folder holds;
// a movie is counted.
long long input_frames(const std::vector<stdfs::path>& first, const stdfs::path& movie, long long limit) {
  long long count = static_cast<long long>(first.size());
  if (first.empty()) {
    cv::VideoCapture capture(movie.string(), cv::CAP_FFMPEG);
    while (count < limit && capture.isOpened() && capture.grab()) ++count;
  }
  if (count == 0) throw RuntimeError("the first pass's movie " + movie.string() + " has no frame to read");
  return std::min(count, limit);
}

// The seconds each stage before the denoising took, said in the run's log
// when the denoising starts: that wait lies between the first pass's last
// frame and the second pass's first.
class GapTimer {
 public:
  void mark(std::string_view stage) {
    const auto now = std::chrono::steady_clock::now();
    parts_.push_back(fmt::format("{} {:.1f}s", stage, std::chrono::duration<double>(now - last_).count()));
    last_ = now;
  }
  void say() const {
    debug(fmt::format("before the denoising: {:.1f}s ({})", clock::seconds_since(started_), text::join(parts_, ", ")));
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = started_;
  std::vector<std::string> parts_;
};

}  // namespace

void VoidServer::handle_predict_pass2(const Json& req_id, const Json& params) {
  GapTimer gap;
  const Pass2Request req = read_request<Pass2Request>(params, PASS2_REQUEST);
  const stdfs::path pass1_given = absolute_path(req.pass1_video_path);
  const stdfs::path mask = absolute_path(req.mask_path);
  const stdfs::path output_dir = absolute_path(req.output_dir);
  const std::optional<Delivery> delivery = delivery_of(params);
  const Json run_params = pass2_params(params);
  check_run_params(run_params);

  const stdfs::path pass1 = first_pass_movie(req.fps, pass1_given, output_dir);
  gap.mark("Pass 1 movie");
  if (!fs::is_file(mask)) throw FileNotFoundError("mask_path not found: " + mask.string());
  stdfs::create_directories(output_dir);

  stage(req_id, "Loading Pass 2 pipeline (transformer + VAE)");
  HeldLightSettings held(_config);
  _ensure_pipeline(run_params);
  gap.mark("pipeline");
  Json& config = *_config;
  const std::string sequence = pass2_sequence_name(req.video_name, pass1);
  const auto [height, width] = pass2_sample_size(config["data"]["sample_size"]);
  const long long window = whole(config["video_model"]["temporal_window_size"]);

  fs::TempDir staging(PASS2_STAGING_PREFIX);
  const owner_lock::OwnerLock owner = owner_lock::take(staging.path(), STAGING_LOCK);
  stage(req_id, "Staging inputs");
  const stdfs::path folder = staging.path() / sequence;
  stdfs::create_directories(folder);
  stage_inputs(folder, pass1, mask, req.prompt);
  aim_config(config, req.skip_if_exists, staging.path(), sequence, output_dir);
  gap.mark("staging");

  const long long compression = whole(_vae->config.at("temporal_compression_ratio"));
  const long long video_length = pass2_video_length(whole(config["data"]["max_video_length"]), compression);
  const std::vector<stdfs::path> first = first_pass_frames(pass1_given);
  const long long frames = input_frames(first, pass1, video_length);
  gap.mark("inputs");
  const at::Tensor latents = warped_latents(*this, req_id, pass1, staging.path(), sequence,
                                            {.frames = frames, .height = height, .width = width, .compression = compression});
  gap.mark("warped noise");
  gap.say();

  // The inputs are read, refined and written a frame at a time.
  runtime::VideoMaskFrames input(sequence, {.sample_size = {static_cast<int>(height), static_cast<int>(width)},
                                            .keep_fg_ids = {-1},
                                            .max_video_length = frames,
                                            .temporal_window_size = window,
                                            .data_rootdir = staging.path().string(),
                                            .use_trimask = false,
                                            .use_quadmask = true,
                                            .dilate_width = whole(config["data"]["dilate_width"])});
  const std::string pipeline_prompt = runtime::prompt_of(input.folder() / "prompt.json");
  const long long steps = whole(config["video_model"]["num_inference_steps"]);
  progress(req_id, 0, steps, "Starting Pass 2 predict: " + sequence);
  stage(req_id, "Encoding latent (VAE)");
  _seed_the_run(_generator.get(), config["system"]["seed"]);
  const auto started = std::chrono::steady_clock::now();
  const stdfs::path movie = pass2_result_movie(output_dir, sequence);
  {
    const DeliveryHooks hooks(delivery, "Pass 2");
    const runtime::OpenVideosGrid open = runtime::utils_module().open_videos_grid;
    if (!open) throw RuntimeError("videox_fun.utils has no save_videos_grid");
    const std::unique_ptr<runtime::VideoStream> stream = open(movie.string(), {{"fps", whole(config["data"]["fps"])}});
    FirstPassOutside outside(first);
    const runtime::StreamedClip clip{.frames = frames,
                                     .next = [&input] { return input.next(); },
                                     .take = [&](const at::Tensor& frame, const cv::Mat& levels) {
                                       outside.keep(frame, levels);
                                       stream->write(frame);
                                     }};
    run_pass2_pipeline(*this, {pipeline_prompt, clip, latents, window, height, width, steps},
                       denoise_callback(req_id, steps));
    stage(req_id, "Saving output");
    stream->close();
  }
  const double elapsed = clock::seconds_since(started);
  Json outputs = Json::array();
  if (fs::is_file(movie)) outputs.push_back(movie.string());
  fs::remove_tree(staging.release());
  _cleanup_cuda();
  held.keep();
  _respond(req_id, true,
           {{"video_name", sequence},
            {"elapsed_sec", std::round(elapsed * 100.0) / 100.0},
            {"outputs", outputs},
            {"pass", "pass2"}});
}

}  // namespace twk::void_host
