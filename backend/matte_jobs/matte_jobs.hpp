#pragma once
// The matting pipelines as their callers see them: the job methods of
// MattingPipelinesMixin with their options and the host they run on, the
// mask summaries and coverage, the pass marks, the Edge Light parameter
// hashes and the run request to the matting host. The planning the jobs build
// on is internal to the library (planning.hpp and the headers beside it).

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/edge_light/sizes.hpp"
#include "app/errors.hpp"
#include "app/image/crop_window.hpp"
#include "app/job_queue.hpp"
#include "app/matting/matting_service.hpp"
#include "app/net_localize.hpp"
#include "app/progress_context.hpp"
#include "app/run_mode.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "models/mematte/registry.hpp"

namespace twk::app::temporal_smoothing {
class FlowAhead;
}
namespace twk::app::matte_review::follow_r {
class FollowR;
}

namespace twk::matte_jobs {

namespace stdfs = std::filesystem;
using app::progress_context::ProgressContext;
using clip_status::ClipEntry;
using seg_session::Layer;
using seg_session::SegSession;
// Inclusive pixel bounds (x0, y0, x1, y1).
using Box = std::array<long long, 4>;

// ---- Module constants

// The module's logger, "backend.matte_jobs".
std::shared_ptr<log::Logger> logger();
inline constexpr std::string_view LOGGER_NAME = "backend.matte_jobs";

// The application folder: the folder of the running program. None of the
// module's functions reads it.
const stdfs::path& base_dir();

// ---- Matte modes

// The run mode in the form the module compares: the run-mode module's answer
// (none is "continue"; an unknown mode is a ValueError).
std::string normalize_matte_mode(const std::optional<std::string_view>& matte_mode);

// ---- Pass progress marks

namespace detail {

// The timeline marks of one layer's pass: the frames it lights, fills and
// ticks, sent to the job's context in array indices. Positions without an array
// index are never marked. Called from one thread only.
class PassMarks {
 public:
  // `layer_id` and each index are integer-converted (a failure raises); null
  // indices, or none at all, give an empty list. The list is a copy.
  PassMarks(ProgressContext& ctx, const Json& layer_id, const Json& indices);

  // The array index of a pass position; none for a position outside the pass,
  // without an index, or that does not convert.
  std::optional<long long> _index(const Json& position) const;
  // MEMatte's tick: `done` frames computed; only a larger count ticks its last frame.
  void reached(const Json& done);
  // The tick of a stage that walks the pass's frames again (smoothing, R).
  void stage(const Json& done, const Json& total);
  // Lights the pass's frames, smallest to largest index.
  void span();
  // Edge Light's piece event: fills its "written" frames, ticks "at", lights "window".
  void piece(const Json& data);
  // Takes the lit window away, once.
  void end();

  // The largest frame count `reached` has taken.
  long long _done() const { return done_; }
  // Whether a lit window is up for `end` to take away.
  bool _lit() const { return lit_; }

 private:
  std::vector<long long> lit_frames() const;

  ProgressContext& ctx_;
  long long layer_;
  std::vector<std::optional<long long>> indices_;
  long long done_ = 0;
  bool lit_ = false;
};

}  // namespace detail

// ---- Mask summaries

// Per frame of a run (in the order of its input names): whether the cleaned
// mask asserts anything, and its bounding box. It stands for the masks
// wherever only those two facts are needed, so no pixels are kept.
class MaskSummary {
 public:
  MaskSummary() = default;
  // Copies both; the keys of `boxes` are not checked.
  MaskSummary(std::vector<bool> nonempty, std::map<long long, Box> boxes);

  // One summary from per-frame answers (flag, box or none), in order.
  static MaskSummary of(const std::vector<std::pair<bool, std::optional<Box>>>& answers);

  // One flag per frame: the cleaned mask has a non-zero pixel.
  const std::vector<bool>& nonempty() const { return nonempty_; }
  // Frame position -> box of the cleaned mask; a frame without a box has no entry.
  const std::map<long long, Box>& boxes() const { return boxes_; }
  // The number of frames.
  std::size_t size() const { return nonempty_.size(); }
  // True when no frame's flag is set (a summary of no frames too).
  bool empty() const;
  // The summary of the frames at `positions`, renumbered from 0. IndexError for
  // a position outside the summary.
  MaskSummary sliced(const std::vector<long long>& positions) const;

  bool operator==(const MaskSummary&) const = default;

 private:
  std::vector<bool> nonempty_;
  std::map<long long, Box> boxes_;
};

namespace detail {

// Cleans every non-empty mask of the list in place by the options.
void _apply_mask_preprocess_inplace(std::vector<cv::Mat>& masks, const Json& opts);

}  // namespace detail

// ---- Mask coverage

// (first, last): positions of the first and last frame whose flag is set.
// ValueError when none is.
std::pair<long long, long long> mask_coverage_range(const MaskSummary& layer_masks);
// The names outside the coverage, in order; every name for an empty summary.
std::vector<std::string> beyond_coverage(const MaskSummary& summary,
                                         const std::vector<std::string>& names);

// ---- Edge Light parameter hashes

namespace detail {

// SHA-1 (40 lower-case hex digits) of the parameters' key-sorted JSON with
// "inference_revision" mixed in.
std::string _edge_light_params_hash(const Json& params);
// The parameter hash without the range keys.
std::string _edge_light_settings_hash(const Json& hash_params);

}  // namespace detail

// ---- Engine-host run request

namespace detail {

// What a run request is made from. Lists run parallel to `frame_names`; that
// they do is the callers' duty and the host's check.
struct HostRunArgs {
  stdfs::path frames_dir;
  std::vector<std::string> frame_names;
  stdfs::path out_dir;
  Json plate_size;  // (height, width, ...): the first two entries, integer-converted
  // A window at the object's own size (MEMatte) or a letterbox window (Edge Light).
  std::optional<std::vector<std::optional<app::crop_window::Window>>> crop_windows;
  Json decode;  // a map: merged last
  std::optional<std::string> masks_dir;
  std::optional<std::vector<std::optional<std::string>>> mask_names;
  std::optional<stdfs::path> hint_dir;
  Json mask_threshold = nullptr;   // a number, cut to a whole one
  Json mask_preprocess = nullptr;  // left out (null) when it has no truth
  Json mask_policy = nullptr;      // as its text
  Json mask_morph = nullptr;       // left out (null) when it has no truth
  std::optional<stdfs::path> marks_dir;
  std::optional<std::vector<std::optional<std::string>>> mark_names;  // only with marks_dir
  std::optional<std::vector<std::optional<stdfs::path>>> trimap_bases;
  std::optional<double> local_margin;
  bool lower_to_fit = false;  // true adds the lower-to-fit key; false never writes it
};

// The parameters of the host's "run": the ten fixed keys, the optional ones
// given, then every key of `decode` (a key already there keeps its place).
// TypeError for a `decode` that is no map or a threshold that is no number;
// ValueError for a plate size of fewer than two entries.
Json _host_run_request(const HostRunArgs& args);

}  // namespace detail

// ---- Whole-clip MEMatte

struct MEMatteRunOptions {
  ProgressContext* ctx = nullptr;  // none: a context of its own
  Json model_variant = Json(std::string(models::mematte::DEFAULT_VARIANT));
  Json trimap_erode_px = models::mematte::DEFAULT_ERODE_PX;
  Json trimap_dilate_px = models::mematte::DEFAULT_DILATE_PX;
  Json max_internal_size = 0;
  Json mask_preprocess = nullptr;
  Json highlight_rolloff = nullptr;
  std::optional<std::string> matte_mode = std::string(app::run_mode::CONTINUE);
  Json adaptive_trimap = nullptr;
  // The options a service call names (its named values, without the context),
  // over these defaults; the refusals of options::from_kwargs, naming run_mematte.
  static MEMatteRunOptions from_call(const Json& kwargs);
};

// ---- Per-object Edge Light

struct EdgeLightRunOptions {
  ProgressContext* ctx = nullptr;  // none: a context of its own
  long long overlap = app::edge_light::DEFAULT_OVERLAP;
  Json mask_preprocess = nullptr;
  Json highlight_rolloff = nullptr;
  std::optional<std::vector<Json>> selected_layer_ids;  // none: every visible layer
  long long r_erode = 0;
  long long r_dilate = 0;
  std::optional<std::string> matte_mode = std::string(app::run_mode::CONTINUE);
  Json adaptive_trimap = nullptr;
  bool lower_to_fit = false;      // every layer at the lowered input size
  bool memory_preflight = false;  // ask the host whether each layer fits first
  // The options a service call names (its named values, without the context),
  // over these defaults; the refusals of options::from_kwargs, naming run_per_object_edge_light.
  static EdgeLightRunOptions from_call(const Json& kwargs);
};

// The internal records the job methods pass among themselves.
namespace detail {
using app::matte_review::follow_r::FollowR;
struct EdgeLightCandidate;
struct EdgeLightAnalysis;
struct HostRunCall;
struct MatteOnHost;
struct SmoothPlan;
struct TrimapRunOptions;

// What a layer's smoothing reports as it goes.
struct SmoothCallbacks {
  std::function<void(long long done, long long total)> progress;
  // The disks the host has written, in its order, each once.
  std::function<void(const std::vector<long long>& disks)> frames_done;
};
}  // namespace detail

// The keyword arguments of run_per_object_mematte.
struct PerObjectMEMatteOptions {
  ProgressContext* ctx = nullptr;  // none: a context of its own
  Json model_variant = Json(std::string(models::mematte::DEFAULT_VARIANT));
  Json trimap_erode_px = models::mematte::DEFAULT_ERODE_PX;
  Json trimap_dilate_px = models::mematte::DEFAULT_DILATE_PX;
  Json max_internal_size = 0;
  Json mask_preprocess = nullptr;
  Json highlight_rolloff = nullptr;
  std::optional<std::vector<Json>> selected_layer_ids;
  std::optional<std::string> matte_mode = std::string(app::run_mode::CONTINUE);
  Json adaptive_trimap = nullptr;
  Json trimap_keep_base = false;  // by its truth
  std::optional<double> trimap_local_margin;
  Json follow_r = false;  // by its truth
  Json temporal_smoothing = 0;
  std::optional<std::vector<Json>> regenerate_only;
  // The options a service call names (its named values, without the context),
  // over these defaults; the refusals of options::from_kwargs, naming run_per_object_mematte.
  static PerObjectMEMatteOptions from_call(const Json& kwargs);
};

// ---- The job methods' host

// What the matting jobs need of the pipeline service that runs them; the
// pipeline service hands itself to them as this.
class MattingPipelinesHost {
 public:
  virtual ~MattingPipelinesHost() = default;
  virtual app::matting_service::MattingService& _get_matting_service() = 0;
  // None when the application has no job queue.
  virtual const app::job_queue::JobQueue* _job_queue() const = 0;
  // The model asset's frame file names inside the clip's in/out range, in order.
  virtual std::vector<std::string> _selected_sequence_files(const ClipEntry& clip) const = 0;
};

// The Edge Light and MEMatte matting pipelines of one pipeline service; their
// job methods come with the jobs. It holds the one piece of state that outlives
// a job: the smoothing flow read-ahead of a clip.
class MattingPipelinesMixin {
 public:
  // The pipelines of `service`, which outlives them.
  explicit MattingPipelinesMixin(MattingPipelinesHost& service) : service_(service) {}
  virtual ~MattingPipelinesMixin() = default;

  // The pipeline service the jobs run on.
  MattingPipelinesHost& service() const { return service_; }

  // ---- Matting host runs (host_adapter.cpp)

  // One host run: announce, load, withdraw the note, run; the frames written.
  // A ServerError becomes JobCancelledError while the job is stopped, else the
  // out-of-memory VorlaneError with the hint, else "<label> failed for '<clip>': ...".
  long long _matte_on_host(const detail::MatteOnHost& run);
  // One host run of the Edge Light engine.
  long long _edge_light_on_host(const detail::HostRunCall& call);
  // One host run of MEMatte; `mask_threshold` left out is 10, given (null
  // too) it replaces the request's.
  long long _mematte_on_host(const detail::HostRunCall& call, std::optional<Json> mask_threshold = std::nullopt);
  // The host's flow pairs for the trimap brush's Track marks, its answer
  // unchanged; a ServerError passes untranslated.
  Json compute_trimap_flow(const Json& jobs, const Json& size,
                           const engine_link::ProgressCallback& on_progress = {});
  // The host's guarded Background and Unknown walks, its answer unchanged; a
  // ServerError passes untranslated.
  Json compute_trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                    const std::string& cache_dir, const std::string& out_dir);

  // ---- Engine loading ahead (host_adapter.cpp)

  // The service's loading-ahead scope: it waits to be asked unless the mode regenerates.
  app::matting_service::LoadingAhead _engine_loading_ahead(const std::string& engine_name, const Json& engine,
                                                           const std::optional<std::string>& matte_mode,
                                                           ProgressContext* ctx = nullptr);
  // Loads MEMatte with the job's settings while the queue is idle; whether it is resident.
  bool load_mematte_ahead(const Json& job_params);
  // Lets the resident engine go while the queue is idle, unless it is `next_engine`.
  bool let_matting_engine_go(const Json& next_engine);
  // True without a queue, or with no job running and none waiting.
  bool _no_job_running_or_waiting() const;

  // ---- MEMatte jobs (mematte_jobs.cpp)

  // Mattes the clip's frames still to do with its one mask sequence in one
  // host request into its MEMatte folder; the clip's mematte_asset then points
  // there and the clip is READY.
  void run_mematte(ClipEntry& clip, const MEMatteRunOptions& options = {});
  // Stamps the layer's local alpha folder under `alpha_base`, then syncs it.
  void _publish_layer_alpha(app::net_localize::Location& loc, const Layer& layer, std::string_view engine,
                            const stdfs::path& alpha_base);

  // ---- Per-object Edge Light (edge_light_jobs.cpp, edge_light_preflight.cpp)

  // Mattes every selected layer's masks into soft alpha with Edge Light, span
  // by span on the host; in "continue" a layer whose marker still matches is
  // skipped from its marker and its masks' sizes and times alone, and a layer
  // left half done resumes. The clip's edge_light_asset then names the first
  // layer's folder and the clip is READY. The number of input layers (0 when
  // none is visible).
  long long run_per_object_edge_light(ClipEntry& clip, SegSession& session, const EdgeLightRunOptions& options = {});
  // Asks the host whether the layer's windows fit the card; on a shortage with
  // a fitted size the layer is lowered in place (hashes, one span over its
  // range, no kept frames), without one the job stops. A host failure is
  // "Soft matte memory preflight failed: ...", or the stop while stopping.
  void _preflight_edge_light_layer(ProgressContext& ctx, detail::EdgeLightCandidate& cand,
                                   detail::EdgeLightAnalysis& rec,
                                   const std::map<long long, app::crop_window::LetterboxCropWindow>& crop,
                                   const Json& engine_params);

  // ---- Per-object trimap runs (per_object_trimap.cpp, per_object_mematte.cpp)

  // Mattes every visible (or selected) layer with masks through `host_run`,
  // one host request per layer, records its progress beside the layer and
  // publishes it; the clip's `asset_attr` then names the first such layer's
  // folder and the clip is READY. The number of layers with masks; 0 when
  // there is nothing to do.
  long long _run_per_object_trimap(ClipEntry& clip, SegSession& session, ProgressContext& ctx,
                                   const detail::TrimapRunOptions& options);
  // The per-object MEMatte job: the trimap run bound to "mematte", with the
  // seven run options recorded unless the trimap base is kept; the clip's flow
  // read-ahead is dropped however it ends.
  long long run_per_object_mematte(ClipEntry& clip, SegSession& session,
                                   const PerObjectMEMatteOptions& options = {});

  // ---- Temporal smoothing and its flow read-ahead (smoothing_jobs.cpp)

  // The frames a smoothing of the layer at radius `r` (clamped) covers: the
  // reach of `disks`, or with none the frames behind.
  detail::SmoothPlan _smooth_plan(const ClipEntry& clip, const Layer& layer, long long r,
                                  const std::optional<std::vector<long long>>& disks);
  // Smooths the layer's planned frames in the host; the disks smoothed.
  std::vector<long long> _smooth_layer(const ClipEntry& clip, const SegSession& session, Layer& layer,
                                       const Json& radius, const std::optional<std::vector<long long>>& disks,
                                       std::pair<long long, long long> size, ProgressContext& ctx,
                                       const detail::SmoothCallbacks& callbacks = {});
  // Starts one layer's flow pairs ahead of its MEMatte pass.
  void _start_flow_beside_run(const ClipEntry& clip, const Layer& layer, const Json& radius,
                              const std::vector<long long>& disks, std::pair<long long, long long> size);
  // Starts the flow pairs of every selected layer over the clip's expected range.
  void start_smooth_flow(const ClipEntry& clip, SegSession& session,
                         const std::optional<std::vector<Json>>& selected_layer_ids, const Json& radius);
  // The clip's read-ahead, handed over once (its root compared as exact text).
  std::shared_ptr<app::temporal_smoothing::FlowAhead> _take_flow_ahead(const ClipEntry& clip);
  // Stops the held read-ahead and clears its pairs.
  void _stop_flow_ahead();
  // Stops the clip's read-ahead and clears the clip's pairs.
  virtual void drop_smooth_flow(const ClipEntry& clip);

  // ---- Brush frames and R behind smoothing (brush_frames.cpp)

  // Brings the layer up to date with a brush stroke's new raw MEMatte frames
  // `disks`: when its published mix is smoothed they overwrite its smoothed
  // copies (under the lease, one frame at a time), then R is remade on them.
  // A newer stroke stops it before each frame and before R.
  void _publish_brush_frame(const ClipEntry& clip, const Layer& layer, const std::vector<long long>& disks,
                            ProgressContext& ctx, const std::shared_ptr<app::edit_history::EditLease>& lease);
  // The follower that makes R on each frame the layer's smoothing at `radius`
  // (clamped) over `disks` writes: exactly the plan's targets that have a
  // plate. None when nothing is smoothed or the layer has no published mix.
  std::unique_ptr<detail::FollowR> _r_behind_smoothing(const ClipEntry& clip, const SegSession& session,
                                                       const Layer& layer, const Json& radius,
                                                       const std::optional<std::vector<long long>>& disks,
                                                       ProgressContext& ctx,
                                                       const std::shared_ptr<app::edit_history::EditLease>& lease);

  // Nothing until a smoothing flow read-ahead is started for a clip: then the
  // clip's root path and the running read-ahead.
  std::optional<std::pair<std::string, std::shared_ptr<app::temporal_smoothing::FlowAhead>>> _flow_ahead;

 private:
  MattingPipelinesHost& service_;
};

}  // namespace twk::matte_jobs
