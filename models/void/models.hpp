#pragma once
// The networks and run objects of twk_void, on LibTorch's tensors through
// twk_nn: the 3D transformer, the T5 text encoder, the pipeline and its
// generator, the pipeline loader and the float8 storage. The weights are
// loaded, placed on the card and swapped for real, but do no image work: the
// image work is the classical default's (a flow-aligned temporal median of the
// background, cv::inpaint for pixels never seen), and the loader says so.

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/nn/module.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {

using Tensor = at::Tensor;

// The two standard weight-file names of a model folder: pickled weights, and
// safetensors weights.
inline constexpr std::string_view WEIGHTS_NAME = "diffusion_pytorch_model.bin";
inline constexpr std::string_view SAFETENSORS_WEIGHTS_NAME = "diffusion_pytorch_model.safetensors";

// The CogVideoX 3D transformer. Its parameters' names and shapes come from its
// config.json: "in_channels", "out_channels", "num_attention_heads",
// "attention_head_dim", "num_layers", "text_embed_dim", "time_embed_dim",
// "patch_size".
class CogVideoXTransformer3DModel : public nn::Module {
 public:
  // Base folder, subfolder (none: the base folder itself), further keyword
  // arguments (`transformer_additional_kwargs`, `use_vae_mask`, `stack_mask`,
  // `torch_dtype`).
  using FromPretrained = std::function<std::shared_ptr<CogVideoXTransformer3DModel>(
      const std::string& pretrained_model_path, const std::optional<std::string>& subfolder,
      const Json& kwargs)>;

  explicit CogVideoXTransformer3DModel(Json config);
  const Json& config() const noexcept { return config_; }

  // The class-level factory, called through its slot; own_from_pretrained is
  // what the slot holds unless someone replaced it.
  static FromPretrained& from_pretrained_slot();
  static std::shared_ptr<CogVideoXTransformer3DModel> from_pretrained(
      const std::string& pretrained_model_path, const std::optional<std::string>& subfolder = std::nullopt,
      const Json& kwargs = Json::object());
  // The publisher's way: the network from the folder's config.json, filled
  // from the backbone weights beside it (SAFETENSORS_WEIGHTS_NAME; pickled
  // weights cannot be read here). FileNotFoundError naming the folder when
  // neither weight file is there.
  static std::shared_ptr<CogVideoXTransformer3DModel> own_from_pretrained(
      const std::string& pretrained_model_path, const std::optional<std::string>& subfolder,
      const Json& kwargs);
  // The network of the configuration, with ordinary storage and initial values
  // (or storage-less while init_empty_weights is in force).
  static std::shared_ptr<CogVideoXTransformer3DModel> from_config(const Json& config);

 private:
  Json config_;
};

// Within its scope every parameter a module registers is a storage-less
// placeholder on the meta device (shape and element type only).
class InitEmptyWeights {
 public:
  InitEmptyWeights();
  ~InitEmptyWeights();
  InitEmptyWeights(const InitEmptyWeights&) = delete;
  InitEmptyWeights& operator=(const InitEmptyWeights&) = delete;

 private:
  nn::RegisterParameterFn kept_;
};
std::unique_ptr<InitEmptyWeights> init_empty_weights();
// Whether the tensor has no storage (made within init_empty_weights).
bool is_empty_weight(const Tensor& tensor);

// Converts the transformer's floating-point weights, in place, to the narrowest
// floating type LibTorch has (float16: it has no float8), keeping where they are.
void convert_model_weight_to_float8(nn::Module& transformer);

// The T5 text encoder's stand-in: embeddings from token hashes, the same for
// the same text every time. Holds no weights.
class T5EncoderModel {
 public:
  // The positional arguments after the class (the model folder first) and the
  // keyword arguments (`subfolder`, `torch_dtype`).
  using FromPretrained = std::function<std::shared_ptr<T5EncoderModel>(const std::vector<Json>& args,
                                                                       const Json& kwargs)>;

  T5EncoderModel(std::int64_t d_model, c10::ScalarType dtype);
  std::int64_t d_model() const noexcept { return d_model_; }
  const std::string& device() const noexcept { return device_; }
  // Where its embeddings are made; this one.
  T5EncoderModel& to(std::string_view device);
  // (prompts, max_sequence_length, d_model) in its dtype, on its device: each
  // of a prompt's first tokens (words) gives a vector of its hash, the rest is 0.
  Tensor encode(const std::vector<std::string>& prompts, std::int64_t max_sequence_length) const;

  static FromPretrained& from_pretrained_slot();
  static std::shared_ptr<T5EncoderModel> from_pretrained(const std::vector<Json>& args, const Json& kwargs);
  // Reads <folder>/<subfolder>/config.json ("d_model"); `torch_dtype` a dtype
  // name (float32, float16, bfloat16; default float32).
  static std::shared_ptr<T5EncoderModel> own_from_pretrained(const std::vector<Json>& args,
                                                             const Json& kwargs);

 private:
  std::int64_t d_model_;
  c10::ScalarType dtype_;
  std::string device_ = "cpu";
};

// The arguments of the pipeline's prompt-encoding entry.
struct PromptArgs {
  Json prompt;  // a text or a list of texts
  std::int64_t num_videos_per_prompt = 1;
  std::int64_t max_sequence_length = 226;
  std::optional<std::string> device;
  std::optional<c10::ScalarType> dtype;
};

class Pipeline;

// What the pipeline hands its step callback, and takes back.
using CallbackKwargs = std::map<std::string, Tensor>;
using StepCallback = std::function<CallbackKwargs(Pipeline& pipe, std::int64_t step_i, double timestep,
                                                  const CallbackKwargs& cb_kwargs)>;

// A clip the pipeline reads and gives back a frame at a time, in place of
// the call's video and mask_video, so that a long shot is never held whole:
// its frame count; `next`, frame t's picture (8-bit BGR) and quad-mask
// levels (8-bit), in order; `take`, each refined frame ((1, 3, 1, H, W)
// floats in [0, 1]) with those levels, in order.
struct StreamedClip {
  std::int64_t frames = 0;
  std::function<std::optional<std::pair<cv::Mat, cv::Mat>>()> next;
  std::function<void(const Tensor& frame, const cv::Mat& levels)> take;
};

// The keyword arguments of a call of the pipeline.
struct PipelineCall {
  std::int64_t num_frames = 49;
  std::string negative_prompt;
  std::int64_t height = 480;
  std::int64_t width = 720;
  Generator* generator = nullptr;
  double guidance_scale = 6.0;
  std::int64_t num_inference_steps = 50;
  Tensor video;       // (1, 3, T, H, W) floats in [0, 1]
  Tensor mask_video;  // (1, 1, T, H, W) quad-mask levels in [0, 1]
  double strength = 1.0;
  bool use_trimask = true;
  bool zero_out_mask_region = false;
  bool use_vae_mask = false;
  bool stack_mask = false;
  Tensor latents;  // (1, latent frames, latent channels, latent height, latent width)
  StepCallback callback_on_step_end;
  std::optional<StreamedClip> clip;  // when given, video and mask_video are not read
};
struct PipelineOutput {
  Tensor videos;            // (1, 3, T, H, W) floats in [0, 1]; none for a streamed clip
  std::int64_t most_held = 0;  // the most frames the call held at once (a whole video: all of them)
};

class Pipeline {
 public:
  using PromptEmbeds = std::function<Tensor(const PromptArgs& args)>;

  // The second pass's call (second_pass.hpp says what it does in place of
  // the diffusion model). ValueError naming the shape when `latents` is not
  // (1, T, C, H, W) of the video's latent grid, or the video not (1, 3, T,
  // height, width); for a streamed clip, ValueError when a frame is not
  // height x width or the clip ends before its frame count.
  PipelineOutput operator()(const std::string& prompt, const PipelineCall& call);

  std::shared_ptr<CogVideoXTransformer3DModel> transformer;
  std::shared_ptr<T5EncoderModel> text_encoder;
  std::shared_ptr<AutoencoderKL> vae;
  std::int64_t vae_scale_factor_spatial = 8;
  std::string _execution_device = "cuda";
  // The prompt-encoding entry, the pipeline's own (own_prompt_embeds) unless
  // replaced for this pipeline.
  PromptEmbeds _get_t5_prompt_embeds;

  // The memory mode it was loaded in: "model_full_load" (and any mode that
  // does not offload) keeps the transformer on the card; the
  // "model_cpu_offload" modes keep it in host memory and bring it to the card
  // for the length of a run.
  std::string gpu_memory_mode;
  bool offloads() const;
  // The transformer on the card for the scope's life (the offloading modes).
  class OnCard {
   public:
    explicit OnCard(Pipeline& pipeline);
    ~OnCard();
    OnCard(const OnCard&) = delete;
    OnCard& operator=(const OnCard&) = delete;

   private:
    Pipeline& pipeline_;
  };

  // The text encoder's embeddings of the prompts, each repeated
  // num_videos_per_prompt times, on the device (default the execution
  // device) in the dtype (default the encoder's). RuntimeError without an encoder.
  Tensor own_prompt_embeds(const PromptArgs& args);
};

class Generator {
 public:
  Generator();
  void manual_seed(std::int64_t seed);
  at::Generator& generator() noexcept { return generator_; }

 private:
  at::Generator generator_;
};

// ---------------------------------------------------------------- movie writers

// The movie writer: `videos` (batch, channels, frames, height, width; RGB
// floats in [0, 1]) as a movie at `path`; `kwargs` "fps" (default 8).
using SaveVideosGrid = std::function<void(const Tensor& videos, const std::string& path, const Json& kwargs)>;
// The preview row: input, mask and result side by side, as a movie at `video_path`.
using SaveInoutRow = std::function<void(const Tensor& input_video, const Tensor& input_mask,
                                        const Tensor& output_video, const std::string& video_path,
                                        const Json& kwargs)>;

// The same writers for a clip that comes a few frames at a time, so that a
// long shot is never held whole: each `write` adds the next frames (the
// layout above, any number of frames), `close` finishes the movie. A stream
// dropped before `close` leaves no movie.
class VideoStream {
 public:
  virtual ~VideoStream() = default;
  virtual void write(const Tensor& videos) = 0;
  virtual void close() = 0;
};
class InoutRowStream {
 public:
  virtual ~InoutRowStream() = default;
  virtual void write(const Tensor& input_video, const Tensor& input_mask, const Tensor& output_video) = 0;
  virtual void close() = 0;
};
using OpenVideosGrid = std::function<std::unique_ptr<VideoStream>(const std::string& path, const Json& kwargs)>;
using OpenInoutRow =
    std::function<std::unique_ptr<InoutRowStream>(const std::string& video_path, const Json& kwargs)>;

// A module's writer names; an empty one is a name the module does not have.
struct VideoWriters {
  SaveVideosGrid save_videos_grid;
  SaveInoutRow save_inout_row;
  OpenVideosGrid open_videos_grid;
  OpenInoutRow open_inout_row;
};
// videox_fun.utils.utils: the runtime's writers, through which run_inference
// writes (looked up at each call).
VideoWriters& utils_module();
// inference.cogvideox_fun.predict_v2v's own bindings of the same writers.
VideoWriters& predict_module();

// The default writers. RuntimeError naming the movie when it cannot be written.
void own_save_videos_grid(const Tensor& videos, const std::string& path, const Json& kwargs);
void own_save_inout_row(const Tensor& input_video, const Tensor& input_mask, const Tensor& output_video,
                        const std::string& video_path, const Json& kwargs);
std::unique_ptr<VideoStream> own_open_videos_grid(const std::string& path, const Json& kwargs);
std::unique_ptr<InoutRowStream> own_open_inout_row(const std::string& video_path, const Json& kwargs);

// ---------------------------------------------------------------- the noise-warp package

// RAFT-large's place in the noise warp: the optical-flow estimator the
// package builds through its raft.RaftOpticalFlow. Ours estimates the flow
// with OpenCV's DIS; `model` holds what network it was given (none by default).
class RaftOpticalFlow {
 public:
  explicit RaftOpticalFlow(std::optional<std::string> device = std::nullopt, std::string version = "large");
  virtual ~RaftOpticalFlow() = default;
  // The flow (2, H, W) in pixels from `from` to `to`, each (3, H, W) floats in [0, 1].
  virtual Tensor flow(const Tensor& from, const Tensor& to) const;

  std::string version;
  std::optional<std::string> device;
  std::shared_ptr<nn::Module> model;
};

// A class of flow estimators as the package sees one: what makes an instance
// from a device and a version, and the class it derives from (none for the
// package's own). A class is known by its identity (the pointer).
struct RaftClass {
  std::string name;
  std::shared_ptr<const RaftClass> base;
  std::function<std::unique_ptr<RaftOpticalFlow>(const std::optional<std::string>& device,
                                                 const std::string& version)>
      construct;
};
using RaftClassPtr = std::shared_ptr<const RaftClass>;
// The package's progress bar over `total` items: what it gives is called once
// for every item drawn.
using Tqdm = std::function<std::function<void()>(std::int64_t total)>;
// Adds each pixel of `image` (C, H, W) at the whole-pixel position (the floor)
// of `x`, `y` (H, W) into a (C, height, width) canvas of zeros of its type;
// pixels that land outside are dropped.
using ScatterAddImage = std::function<Tensor(const Tensor& image, const Tensor& x, const Tensor& y,
                                             std::int64_t height, std::int64_t width)>;

// noise_warp.get_noise_from_video's keyword arguments.
struct NoiseFromVideo {
  bool remove_background = false;
  bool visualize = false;
  bool save_files = false;
  std::int64_t noise_channels = 16;
  std::string output_folder;
  double resize_frames = 0.5;
  std::int64_t resize_flow = 8;
  std::int64_t downscale_factor = 32;
  std::string device = "cpu";
};
struct NoiseWarpResult {
  Tensor numpy_noises;  // (frames, height, width, channels), float16
};
// Gaussian noise carried along the video's flow (video: (N, H, W, 3) 8-bit RGB).
using GetNoiseFromVideo = std::function<NoiseWarpResult(const Tensor& video, const NoiseFromVideo& options)>;

// The package's replaceable names, each looked up when it is called.
struct NoiseWarpPackage {
  ScatterAddImage torch_scatter_add_image;  // rp.torch_scatter_add_image
  Tqdm tqdm;                                // noise_warp.tqdm
  RaftClassPtr raft_optical_flow;           // noise_warp.raft.RaftOpticalFlow
  GetNoiseFromVideo get_noise_from_video;   // noise_warp.get_noise_from_video
};
NoiseWarpPackage& rp();

Tensor own_torch_scatter_add_image(const Tensor& image, const Tensor& x, const Tensor& y, std::int64_t height,
                                   std::int64_t width);

// The package's own warp: DIS flow between the frames scaled by
// `resize_frames`, made through raft.RaftOpticalFlow (device, "large") and
// drawn pair by pair through tqdm; unit Gaussian noise of `noise_channels` on
// that grid, splatted forward along the flow through torch_scatter_add_image
// (cells that meet add up and are divided by the root of their count), cells
// nothing reached drawn afresh, each channel renormalised to zero mean and
// unit deviation; each frame's noise summed down by downscale_factor /
// resize_flow cells to its latent grid. The tensor runtime's generator draws.
NoiseWarpResult own_get_noise_from_video(const Tensor& video, const NoiseFromVideo& options);

// The tensor runtime on one thread for the scope's life: the runtime's
// tensors are small, and spread over threads they spend more time waiting
// on each other than computing.
class OneTensorThread {
 public:
  OneTensorThread();
  ~OneTensorThread();
  OneTensorThread(const OneTensorThread&) = delete;
  OneTensorThread& operator=(const OneTensorThread&) = delete;

 private:
  int kept_;
};

// The prompt list of a prompt: a text as a list of one, a list as it is.
std::vector<std::string> prompt_list(const Json& prompt);

}  // namespace twk::models::void_runtime
