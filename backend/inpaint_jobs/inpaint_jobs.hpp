#pragma once
// The inpainting pipeline: the clean-up job that removes a layer's object from
// the plate with the VOID engine, as its callers see it: the job's mixin, the
// service it requires and its named arguments with their defaults. The cost
// model of its progress bar and its planning rules are internal to the
// library (planning.hpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine_host/cleanup_wrapper.hpp"
#include "app/model_registry.hpp"
#include "app/progress_context.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace twk::inpaint_jobs {

namespace stdfs = std::filesystem;

// The module's logger, "backend.inpaint_jobs".
inline constexpr std::string_view LOGGER_NAME = "backend.inpaint_jobs";
std::shared_ptr<log::Logger> logger();

namespace detail {

// ---- Run defaults ----

// 0: the clip's own frame rate from its video metadata, else 12.
inline constexpr long long DEFAULT_FPS = 0;
inline constexpr long long DEFAULT_DILATE_PX = 0;
inline constexpr std::string_view DEFAULT_SAMPLE_SIZE = "384x672";
inline constexpr long long DEFAULT_STEPS = 10;
inline constexpr double DEFAULT_GUIDANCE = 1.0;
// Both of the form 8m + 5, which the window rules leave unchanged.
inline constexpr long long DEFAULT_TEMPORAL = 85;
inline constexpr long long DEFAULT_MAX_FRAMES = 197;
inline constexpr std::string_view DEFAULT_GPU_MODE = "model_cpu_offload_and_qfloat8";
// Accepted by the run and without effect on it.
inline constexpr double DEFAULT_CROP_PADDING = 0.15;
inline constexpr long long DEFAULT_FEATHER_PX = 9;
inline constexpr double DEFAULT_PASS2_GUIDANCE = 6.0;

}  // namespace detail

// The clean-up engine wrapper (app/engine_host/cleanup_wrapper.hpp), as the job drives it.
using app::cleanup_wrapper::OnProgress;
using app::cleanup_wrapper::OnStage;
using app::cleanup_wrapper::PassResult;
using app::cleanup_wrapper::VoidWrapper;

// What InpaintingPipelinesMixin requires of the service that combines it.
class VoidService {
 public:
  virtual ~VoidService() = default;
  // Refuses the job when there is no card for `label`.
  virtual void require_gpu(const std::string& label) = 0;
  // Held only while the engine wrapper is fetched.
  virtual std::mutex& _gpu_lock() = 0;
  virtual std::shared_ptr<VoidWrapper> _get_void_wrapper() = 0;
  // The service's cached wrapper and its record of the resident model.
  virtual std::shared_ptr<VoidWrapper>& _void_wrapper() = 0;
  virtual app::model_registry::ActiveModel& _active_model() = 0;
};

// run_void_cleanup's named arguments with their defaults; `layer_id` and
// `prompt` must be given.
struct CleanupArgs {
  std::optional<long long> layer_id;
  std::optional<std::string> prompt;
  std::optional<std::vector<long long>> source_layer_ids;
  long long dilate_px = detail::DEFAULT_DILATE_PX;
  std::optional<long long> fps = detail::DEFAULT_FPS;  // none, or 0 or less: the clip's own rate
  std::string gpu_memory_mode = std::string(detail::DEFAULT_GPU_MODE);
  std::string sample_size = std::string(detail::DEFAULT_SAMPLE_SIZE);
  std::optional<long long> num_inference_steps;  // none: DEFAULT_STEPS
  double guidance_scale = detail::DEFAULT_GUIDANCE;
  long long temporal_window_size = detail::DEFAULT_TEMPORAL;
  long long max_video_length = detail::DEFAULT_MAX_FRAMES;
  std::optional<long long> seed;
  bool crop_to_layer = true;
  double crop_padding_ratio = detail::DEFAULT_CROP_PADDING;  // accepted, without effect
  long long feather_px = detail::DEFAULT_FEATHER_PX;         // accepted, without effect
  std::optional<long long> grow_edge_px;
  bool fill_missing_masks = false;
  bool dump_raw_levels = false;  // always taken as true
  bool enable_pass2 = false;
  std::optional<long long> pass2_min_frames;
  double pass2_guidance_scale = detail::DEFAULT_PASS2_GUIDANCE;
  std::optional<long long> pass2_num_inference_steps;  // none: the first pass's

  // The arguments a service call names (its named values, without the clip,
  // the context and the session), over these defaults; the refusals of
  // options::from_kwargs, naming run_void_cleanup.
  static CleanupArgs from_call(const Json& kwargs);
};

// The clean-up job of the pipeline service that combines it.
class InpaintingPipelinesMixin {
 public:
  // The run itself: it puts each run folder it makes into `claimed` as soon as
  // the folder exists, and gives the run folder.
  using Run = std::function<stdfs::path(InpaintingPipelinesMixin& self, clip_status::ClipEntry& clip,
                                        app::progress_context::ProgressContext* ctx,
                                        seg_session::SegSession* session, const CleanupArgs& args,
                                        std::vector<stdfs::path>& claimed)>;

  explicit InpaintingPipelinesMixin(VoidService& service);

  // Removes one layer's object from the plate; the run folder. TypeError
  // naming `layer_id` or `prompt` when either is missing, before any work.
  // When the run ends in an exception of any kind (a stop and an interrupt
  // too), the run folders it made are removed, after the engine child has
  // had ENDED_WAIT_S to end, and that same exception goes on.
  stdfs::path run_void_cleanup(clip_status::ClipEntry& clip, app::progress_context::ProgressContext* ctx,
                               seg_session::SegSession* session, const CleanupArgs& args);

  VoidService& service() noexcept { return service_; }
  // The run behind run_void_cleanup (tests put their own in its place).
  Run& _run() noexcept { return run_; }

 private:
  VoidService& service_;
  Run run_;
};

}  // namespace twk::inpaint_jobs
