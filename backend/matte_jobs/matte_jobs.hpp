#pragma once
// The matting pipelines' planning: which layers a run processes and where their
// masks lie, how masks are read, cleaned and summarised, how far a layer's masks
// cover the run, which frames a continued run still computes, the run request to
// the matting host, the timeline marks of a pass, and the Edge Light hashes and
// fingerprints that let a finished layer be skipped. The job methods of
// MattingPipelinesMixin build on these. Nothing here keeps state between calls;
// the pools a function opens are closed before it answers.

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "app/cpu_budget.hpp"
#include "app/crop_window.hpp"
#include "app/edge_light/sizes.hpp"
#include "app/errors.hpp"
#include "app/frame_naming.hpp"
#include "app/frame_sequence.hpp"
#include "app/job_queue.hpp"
#include "app/layer_crop.hpp"
#include "app/matte_review/follow_r.hpp"
#include "app/matting_service.hpp"
#include "app/net_localize.hpp"
#include "app/progress_context.hpp"
#include "app/run_mode.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "models/mematte/registry.hpp"

namespace twk::app::temporal_smoothing {
class FlowAhead;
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

namespace detail {

// Upper disk-number bound of a coverage query that is to take every frame.
inline constexpr long long MAX_DISK_NUMBER = 1000000000;
// Revision of the Edge Light inference recipe, mixed into every Edge Light hash.
inline constexpr long long EDGE_LIGHT_INFERENCE_REVISION = 5;
// The window policy an Edge Light marker must carry to count as current.
inline constexpr std::string_view EDGE_LIGHT_WINDOW_POLICY = "ceiling_full_tail";
// The hash parameters of the run's frame range, left out of the settings hash.
inline constexpr std::array<std::string_view, 3> EDGE_LIGHT_RANGE_HASH_KEYS = {
    "num_frames", "first_input", "last_input"};
// Progress units per frame: MEMatte, syncing, R behind MEMatte, smoothing, R remade.
inline constexpr long long MEMATTE_FRAME_UNITS = 10;
inline constexpr long long MEMATTE_SYNC_UNITS = 1;
inline constexpr long long MEMATTE_R_UNITS = 1;
inline constexpr long long MEMATTE_SMOOTH_UNITS = 10;
inline constexpr long long MEMATTE_REMAKE_R_UNITS = 5;

inline constexpr std::string_view EDGE_LIGHT_LOWER_TO_FIT = app::edge_light::LOWER_TO_FIT_PARAM;

}  // namespace detail

inline constexpr double READER_JOIN_TIMEOUT = app::frame_sequence::READER_JOIN_TIMEOUT;
inline constexpr long long DEFAULT_START_FRAME = app::frame_naming::DEFAULT_START_FRAME;

// ---- Pools

namespace detail {

// Runs `fn(i)` for i in 0..count on a pool of threads named `name` sized by the
// CPU budget for `kind` (at most `count`), each thread starting with the kind's
// initializer; the results in input order. The pool is closed before this
// answers, also on a failure: queued work is dropped, running work awaited, and
// the first failure in input order is raised.
template <class R>
std::vector<R> ordered_pool(std::string_view kind, std::string_view name, std::size_t count,
                            const std::function<R(std::size_t)>& fn);

}  // namespace detail

// ---- Layer selection and layer mask folders

namespace detail {

// The layers a per-object run processes: the session's layers on the plate, in
// order, narrowed by the selection.
std::vector<Layer*> _matting_input_layers(SegSession& session,
                                          const std::optional<std::vector<Json>>& selected_layer_ids);
// The layers the selection names, in their order: none selects every layer, an
// empty selection is a VorlaneError, folder ids are widened through the session.
std::vector<Layer*> _filter_selected_layers(std::vector<Layer*> layers,
                                            const std::optional<std::vector<Json>>& selected_layer_ids,
                                            SegSession* session = nullptr);

// The folder of the layer's hard masks, never none: the layer-mask module's
// answer (its copy under `masks_root` when stamped for the layer), else the
// layer's stamped folder under `masks_root`, else ".unowned_layer_<N>" there, a
// folder where this layer has no masks. `start_frame` none: the clip's.
stdfs::path _resolved_layer_mask_dir(const ClipEntry& clip, const Layer& layer,
                                     const stdfs::path& masks_root,
                                     std::optional<long long> start_frame = std::nullopt);
// The error of a pass that finds no masks to matte under `masks_root`.
app::VorlaneError _no_masks_error(std::string_view engine, const stdfs::path& masks_root);

}  // namespace detail

// ---- Matte modes and continue planning

// The run mode in the form the module compares: the run-mode module's answer
// (none is "continue"; an unknown mode is a ValueError).
std::string normalize_matte_mode(const std::optional<std::string_view>& matte_mode);

namespace detail {

// The positions (ascending) of the names without alpha in `alpha_dir`; none
// when every frame is to be computed: a mode other than "continue", no names,
// or a folder without alpha. A name without a disk number is uncovered.
std::optional<std::vector<long long>> _uncovered_positions(const std::vector<std::string>& names,
                                                           const stdfs::path& alpha_dir,
                                                           const std::optional<std::string_view>& matte_mode);
// The names to compute, in run order, and how many were skipped.
std::pair<std::vector<std::string>, long long> _filter_uncovered(
    const std::vector<std::string>& names, const stdfs::path& alpha_dir,
    const std::optional<std::string_view>& matte_mode);
// Whether two option sets (maps, or lists of key-value pairs) have the same
// key-sorted JSON text: key order and list kinds do not count, 1 and 1.0 or
// true and 1 do.
bool _same_recipe(const Json& recorded, const Json& options);

struct StaleOptions {
  stdfs::path result_dir;
  std::optional<stdfs::path> mask_dir;
  std::optional<stdfs::path> hint_dir;
  std::vector<std::string> names;  // the run's input names; positions index them
  std::string engine;
  std::optional<Json> options;  // the job's recorded options; none: records not read
  std::string label;            // starts every log line
};
// The positions (ascending, once each) a continued trimap pass computes: those
// of `todo`, in first..last the frames an unfinished or changed recipe leaves
// to do, and those whose result is older than their mask or hint frame.
// IndexError for a position of the range outside the names.
std::vector<long long> _stale_trimap_positions(const std::vector<long long>& todo, long long first,
                                               long long last, const StaleOptions& options);
// For each input frame, in order, the mask file with its disk number (a later
// file wins); none where no mask has it. A name without a disk number takes
// its position's, counted from `start_frame` (integer-converted).
std::vector<std::optional<std::string>> _align_mask_names_to_input_names(
    const std::vector<std::string>& input_names, const std::vector<std::string>& mask_files,
    const Json& start_frame);

}  // namespace detail

// ---- MEMatte run arguments

// The MEMatte arguments of a job's flat parameters, exactly these five keys in
// this order: "model_variant" (the registry's normalised variant; null and a
// missing key alike), "trimap_erode_px" and "trimap_dilate_px" (the registry's
// defaults when missing), "max_internal_size" (0 when missing), each
// integer-converted, so a null one is a TypeError and "12.5" a ValueError, and
// "adaptive_trimap" as given (null when missing).
Json mematte_run_arguments(const Json& params);

namespace detail {

// The MEMatte engine's load parameters; every field is required.
struct MEMatteParams {
  Json model_variant;
  Json trimap_erode_px;
  Json trimap_dilate_px;
  Json max_internal_size;
  Json adaptive_trimap;
};
// The five fields under their names, in this order, unchanged.
Json _mematte_engine_params(const MEMatteParams& params);

}  // namespace detail

// ---- Stages after MEMatte

// The temporal smoothing the layer's published result was made with, the
// smoothing radius of its later work: the review target's value,
// integer-converted (its TypeError or ValueError when it does not convert); 0
// without a review folder, a report or a target.
long long published_smoothing(const ClipEntry& clip, const Layer& layer);

namespace detail {

using app::matte_review::follow_r::FollowR;

// The one window the layer is smoothed in (none: the whole plate): the
// smoothing module's window round the layer's crop windows at `size`
// (height, width).
std::optional<Box> _smoothing_window(const Layer& layer, std::pair<long long, long long> size);

struct FollowOptions {
  long long temporal_smoothing = 0;
  // The first and last disk number the run is about to write.
  std::optional<std::pair<long long, long long>> expected;
};
// A new follower of the layer's R behind its new MEMatte frames; `ctx`
// outlives it.
std::unique_ptr<FollowR> _follow_r_for(const ClipEntry& clip, const SegSession& session, const Layer& layer,
                                       std::string_view matte_mode, ProgressContext& ctx,
                                       const FollowOptions& options = {});

// Progress of a stage over the layer's frames: (done, total).
using StageProgress = std::function<void(long long done, long long total)>;
// Starts the follower and, unless it refuses (one info line, R left as it
// is), makes R with the strands status shown.
void _finish_follow(FollowR& follower, const Layer& layer, ProgressContext& ctx,
                    const StageProgress& progress = {});
// Remakes R on `disks` at once, stopping as the job or the brush work says;
// the frames the remake reports. 0 for no disks, with no stop check and no status.
long long _remake_r(const ClipEntry& clip, const Layer& layer, const std::vector<long long>& disks,
                    ProgressContext& ctx, const std::shared_ptr<app::edit_history::EditLease>& lease,
                    const StageProgress& progress = {});

// The check R work calls per frame (the disk is not looked at); it raises to stop.
using RCheck = std::function<void(long long disk)>;
// A check bound to `ctx`, which outlives it: the brush work's check_current
// when the context has brush parameters (an empty map too), else check_cancel.
RCheck _r_check(ProgressContext& ctx);
// Whether the job is the trimap brush's single-frame fast path.
bool _fast_frame(const ProgressContext& ctx);

// A follower that carries the layer's published mix onto just `disks` (read
// from `source_dir`); none for no disks, a brush fast frame, a layer with
// published smoothing (its R comes behind the smoothing) or without a mix.
std::unique_ptr<FollowR> _carry_r_for(const ClipEntry& clip, const SegSession& session, const Layer& layer,
                                      ProgressContext& ctx,
                                      const std::shared_ptr<app::edit_history::EditLease>& lease,
                                      const std::vector<long long>& disks,
                                      const std::optional<stdfs::path>& source_dir);

// The per-frame progress weight (smoothing units, R units) of what follows
// MEMatte on the layer in a one-stage run. A review that cannot be read counts
// as no published smoothing.
std::pair<long long, long long> _one_stage_tail(const ClipEntry& clip, const Layer& layer,
                                                const ProgressContext& ctx);

}  // namespace detail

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

// One cleaned mask's answer: whether any pixel is non-zero, and its box.
std::pair<bool, std::optional<Box>> _summarise_mask(const cv::Mat& mask);

// The mask preprocess options in their canonical form (see
// _normalize_mask_preprocess).
struct SummaryOptions {
  std::pair<long long, long long> plate;  // (height, width)
  Json preprocess = nullptr;
  long long erode = 0;
  long long dilate = 0;
  std::function<void()> should_stop;  // before each file; raises to abandon
};

// Reads one mask file (position, path); none for a missing or unreadable one.
using MaskReader = std::function<std::optional<cv::Mat>(long long, const stdfs::path&)>;

// Reads, cleans and summarises every mask on the "matte-mask" pool: the
// summary, and per frame the file name of the mask read (none where the reader
// gave none, which is summarised as an empty plate). A failure of a read, the
// cleaning or the stop test is raised once the pool is closed.
std::pair<MaskSummary, std::vector<std::optional<std::string>>> _summarise_layer_masks(
    const std::vector<stdfs::path>& paths, const MaskReader& read_one,
    const SummaryOptions& options);

}  // namespace detail

// ---- Mask policy and preprocessing

namespace detail {

// The options as {"holes", "dots", "border", "fill_all_holes"}: amounts
// integer-converted leniently (a value without truth is 0, below 0 is 0),
// fill_all_holes by truth; null when they ask for nothing. TypeError for
// options that are no map; ValueError naming an amount that does not convert.
Json _normalize_mask_preprocess(const Json& opts);
// Cleans every non-empty mask of the list in place by the options.
void _apply_mask_preprocess_inplace(std::vector<cv::Mat>& masks, const Json& opts);
// The clip's mask manifest (an empty map when absent or unreadable).
Json _read_edge_light_manifest(const std::string& root_path);
// "soft" for a layer from an external source; else the manifest's
// mask_policy, lower-cased, when it is a known policy; else "auto".
std::string _edge_light_mask_policy_for_clip(const ClipEntry& clip, const Layer* layer = nullptr);
// The mask at `fpath` under `policy`; none when nothing could be read.
std::optional<cv::Mat> _read_edge_light_mask_image(const std::string& fpath,
                                                   std::string_view policy,
                                                   std::string_view clip_name = {},
                                                   long long frame_index = 0);

}  // namespace detail

// ---- Positions the marks leave, trimap marks of a run, mark windows

namespace detail {

// The array index of every name, in order; none when one name tells no frame
// (or there are no names).
std::optional<std::vector<long long>> _array_indices_for(const std::vector<std::string>& names,
                                                         const ClipEntry& clip);

struct MarksLeaveOptions {
  std::optional<stdfs::path> alpha_dir;  // the layer's MEMatte folder
  std::vector<stdfs::path> mask_paths;   // the mask of every position of the run
  Json mask_preprocess = nullptr;
};
// The positions among `positions` whose stored result a recompute with the
// frame's marks would leave as it is (on the "marks-leave" pool). A frame that
// cannot be judged (no number, no mask of the plate's size, an unreadable
// carried picture, any failure) is not left. `plate_size` is (height, width).
std::set<long long> _positions_the_marks_leave(const SegSession& session, Layer& layer,
                                               const std::vector<std::string>& names,
                                               const std::vector<long long>& positions, const ClipEntry& clip,
                                               std::pair<long long, long long> plate_size,
                                               const MarksLeaveOptions& options);

// What one run takes of the operator's marks: the folder of its marks maps
// (the "trimap_marks" subfolder of a "tarnwick_run_*" temporary folder), per
// run frame the map's file name, the frame's kept trimap and the map's box.
// The caller owns the temporary folder and removes it with discard.
struct RunMarks {
  RunMarks(std::optional<stdfs::path> folder, std::vector<std::optional<std::string>> names,
           std::optional<std::vector<std::optional<stdfs::path>>> bases = std::nullopt,
           std::optional<std::vector<std::optional<Box>>> boxes = std::nullopt);

  // Removes the temporary folder (the parent of `folder`); errors and a
  // second call are ignored.
  void discard() const;

  std::optional<stdfs::path> folder;
  std::vector<std::optional<std::string>> names;
  std::optional<std::vector<std::optional<stdfs::path>>> bases;
  std::optional<std::vector<std::optional<Box>>> boxes;
};

struct FrameMapOptions {
  bool tag_carried = false;  // the carried picture's pixels are told apart in the map
  bool own = true;           // the frame's own marks are drawn
};
// One frame's marks map (its own marks over its carried picture), none when
// it has neither; and whether a carried picture it holds could not be read.
std::pair<std::optional<cv::Mat>, bool> _frame_marks_map(const SegSession& session, Layer& layer, long long index,
                                                        const std::optional<stdfs::path>& alpha_dir,
                                                        long long start, std::pair<long long, long long> size,
                                                        const FrameMapOptions& options);
// The marks maps of the given disks whose frames hold marks, written into the
// caller's `folder` (on the "smooth-marks" pool): disk -> map file. A map that
// paints nothing is not written.
std::map<long long, stdfs::path> _marks_maps_of(const SegSession& session, Layer& layer, const ClipEntry& clip,
                                                const std::vector<long long>& disks,
                                                std::pair<long long, long long> size, const stdfs::path& folder,
                                                const std::optional<stdfs::path>& alpha_dir = std::nullopt);

struct RunMarksOptions {
  std::optional<stdfs::path> alpha_dir;  // the layer's MEMatte folder
  bool keep_base = false;                // the run keeps its frames' trimaps
};
// The run's marks maps, one per marked frame (on the "marks-maps" pool), in a
// fresh temporary folder; none when the engine takes no marks, the names tell
// no frames, or no frame has marks or a kept trimap. A failure after the
// folder is made removes it.
std::optional<RunMarks> _trimap_marks_for_run(const SegSession& session, Layer& layer, std::string_view engine,
                                              const std::vector<std::string>& names, const ClipEntry& clip,
                                              std::pair<long long, long long> plate_size,
                                              const RunMarksOptions& options = {});
// Keeps every run frame's hand area in `alpha_dir`; how many the writer reports.
long long _keep_hand_areas(const SegSession& session, Layer& layer, std::string_view engine,
                           const std::vector<std::string>& names, const ClipEntry& clip,
                           std::pair<long long, long long> plate_size, const std::optional<stdfs::path>& alpha_dir);

struct MarkWindowOptions {
  double margin_px = 0;
  std::string label;
  std::optional<stdfs::path> alpha_dir;
  std::optional<std::vector<std::optional<long long>>> disks;  // per run frame
};
// The window list with each marked frame that keeps its trimap, and whose
// earlier alpha takes a pasted-back window, narrowed to a window round its
// marks (and the marks its earlier alpha was made with).
std::vector<std::optional<app::crop_window::Window>> _mark_windows(
    const std::vector<std::optional<app::crop_window::Window>>& window_list, const RunMarks& marks,
    std::pair<long long, long long> plate_hw, const MarkWindowOptions& options);

}  // namespace detail

// ---- Crop windows

namespace detail {

struct CropPlanOptions {
  // Present: the plan is written to the log (the callback itself is not called).
  std::function<void(const std::string&)> status;
  std::string label;           // the layer in the log line; empty: "layer"
  const Layer* layer = nullptr;  // whose stored crop boxes may apply
  std::vector<long long> indices;  // the array index of each frame of the run
};

// The layer's stored windows by position when they cover every frame of the
// run; empty otherwise (a run is never half stored, half planned).
std::map<long long, app::layer_crop::PlannedWindow> _stored_windows_for_run(
    const Layer* layer, const std::vector<long long>& indices, long long frame_w, long long frame_h);
// The object boxes the planner measures: a summary's own (not a copy), or each mask's.
const std::map<long long, Box>& _boxes_of(const MaskSummary& masks);
std::map<long long, Box> _boxes_of(const std::vector<cv::Mat>& masks);
// MEMatte's window of each position at the object's own size: the stored
// windows, else the plan from the mask boxes. None when layer cropping is off,
// there are no masks or no boxes; an empty map when nothing was planned.
// `frame_shape` is (height, width, ...).
std::optional<std::map<long long, app::crop_window::CropWindow>> _crop_windows_for(
    const MaskSummary& masks, const std::vector<long long>& frame_shape, const CropPlanOptions& options);
// The Edge Light model input of a box size that the letterbox windows are
// sized by: the Edge Light sizes' model_input; tests put known answers here.
using ModelInputFn = std::function<app::edge_light::ModelInput(long long width, long long height)>;
ModelInputFn& model_input_for_windows();
// Edge Light's letterbox window of each position: one common size (the
// model input's size back at the plate's scale, set by the core boxes without
// isolated growth spikes) centred on each frame's window and kept on the
// plate; a larger box keeps its own size. Whole-plate windows when nothing is
// planned. None for no masks.
std::optional<std::map<long long, app::crop_window::LetterboxCropWindow>> _edge_light_windows_for(
    const MaskSummary& masks, const std::vector<long long>& frame_shape, const CropPlanOptions& options);

}  // namespace detail

// ---- Mask coverage

// (first, last): positions of the first and last frame whose flag is set.
// ValueError when none is.
std::pair<long long, long long> mask_coverage_range(const MaskSummary& layer_masks);
// The names outside the coverage, in order; every name for an empty summary.
std::vector<std::string> beyond_coverage(const MaskSummary& summary,
                                         const std::vector<std::string>& names);

namespace detail {

// Removes the first-pass pictures (.png, .jpg, .jpeg) of `alpha_dir` whose disk
// number is among the names'; how many went. Other files are never touched.
long long _drop_beyond_coverage(const stdfs::path& alpha_dir, const std::vector<std::string>& names);
// Overwrites the MEMatte frames of `alpha_dir` at the names' disk numbers with
// the empty frame (16-bit zeros of `size`, height first); the names written, in
// order. A missing frame is never created, and one that already holds the
// empty frame's exact bytes is left as it is (its time kept). OSError "could
// not empty the MEMatte frame <path>" at the first frame that cannot be written.
std::vector<std::string> _empty_beyond_coverage(const stdfs::path& alpha_dir,
                                                const std::vector<std::string>& names,
                                                std::pair<long long, long long> size);

struct PartialCoverage {
  long long requested = 0;
  long long planned = 0;
  long long first_disk = 0;
  long long last_disk = 0;
};
// Warns on the context when the masks cover less than the requested range.
void _warn_partial_coverage(ProgressContext* ctx, const Layer& layer, const PartialCoverage& c);

}  // namespace detail

// ---- Edge Light fingerprints and hashes

namespace detail {

// {"count", "total_bytes", "newest_mtime_ns"} of a file, or of a folder's
// .png/.jpg/.jpeg files (zeros when nothing is found). OSError when a single
// file's status cannot be read.
Json _edge_light_path_fingerprint(const stdfs::path& path);
// File name -> "size:mtime_ns" of each mask that can be examined, in order.
Json _edge_light_frame_fingerprints(const std::vector<stdfs::path>& mask_paths);
// The recorded mask names whose fingerprint differs from `now` (or that `now`
// lacks); none when the marker has no per-frame record.
std::optional<std::set<std::string>> _edge_light_changed_mask_frames(const Json& marker,
                                                                     const Json& now);
// SHA-1 (40 lower-case hex digits) of the parameters' key-sorted JSON with
// "inference_revision" mixed in.
std::string _edge_light_params_hash(const Json& params);
// The parameter hash without the range keys.
std::string _edge_light_settings_hash(const Json& hash_params);
// The crop settings both hashes carry, read afresh: {"enabled": false} with
// the layer crop off, else {"mode": "planned_window_own_size"} with "overscan"
// only when it is moved from its default.
Json _edge_light_crop_hash_params();

}  // namespace detail

// ---- Edge Light completion and progress markers

namespace detail {

// The layer's marker record as the auto-enhance reader answers it; none without one.
std::optional<Json> _edge_light_read_marker(const stdfs::path& alpha_dir);
// Replaces the marker file of `alpha_dir` (which must exist) with `payload`.
void _edge_light_write_marker(const stdfs::path& alpha_dir, const Json& payload);
// Removes the marker file; a missing or unremovable one is no failure.
void _edge_light_clear_marker(const stdfs::path& alpha_dir);
// The candidate's "kept_frame_fps" then its "frame_fps"; on a name in both,
// this run's fingerprint in the carried name's place.
Json _edge_light_mask_frames(const Json& cand);
// The in-progress record of the candidate with `done` (disk numbers,
// integer-converted) sorted ascending, and the lower-to-fit key when "lowered".
Json _edge_light_progress_marker(const Json& cand, const std::vector<Json>& done);
// Whether the record was made under today's window policy and these parameters,
// or, with a settings hash, these settings over another range.
bool _edge_light_marker_params_current(const std::optional<Json>& marker, std::string_view params_hash,
                                       const std::optional<std::string>& settings_hash = std::nullopt);
// Whether the record is a completion record over the very same parameters and
// masks (`mask_fp` the mask-source fingerprint).
bool _edge_light_marker_matches(const std::optional<Json>& marker, std::string_view params_hash,
                                const Json& mask_fp);
// Whether a layer made lowered runs lowered again: the record says lowered, was
// made under these settings with the lower-to-fit key, and none of its masks
// was edited or vanished since (masks only added keep it lowered).
bool _edge_light_stays_lowered(const std::optional<Json>& marker, const Json& hash_params,
                               const Json& frame_fps);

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

// ---- Layers read ahead

namespace detail {

// The stop test of an analysis raises this once the pass no longer wants the layer.
class LookaheadStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "LookaheadStopped"; }
};

// Analyses a pass's items on one thread ("matte-readahead"), at most `depth`
// beyond those the pass has taken, handing them over in item order. The
// analysis and everything it reads are held by shared ownership: a thread still
// inside an analysis when the pass ends is left behind after
// READER_JOIN_TIMEOUT and frees nothing under itself.
template <class Item, class Record>
class LayersAhead {
 public:
  using StopTest = std::function<void()>;
  using Analyse = std::function<Record(const Item&, const StopTest&)>;

  LayersAhead(std::vector<Item> items, Analyse analyse, long long depth = 2);
  ~LayersAhead() { _close(); }
  LayersAhead(const LayersAhead&) = delete;
  LayersAhead& operator=(const LayersAhead&) = delete;

  // Starts the thread.
  void start();
  // The next (item, record) in item order, waiting for its analysis; none after
  // the last. An analysis's failure is raised at its item.
  std::optional<std::pair<Item, Record>> next();
  // Without waiting: the next item and its record when its analysis has ended
  // without error; none otherwise. It does not take the item.
  std::optional<std::pair<Item, Record>> ready_next() const;
  // The stop test handed to the analysis: LookaheadStopped once the pass ended.
  void _should_stop() const { state_->should_stop(); }
  // Ends the read-ahead, waiting at most READER_JOIN_TIMEOUT for the thread.
  void _close();

 private:
  struct Box {
    std::optional<Record> record;
    std::exception_ptr error;
  };
  struct State {
    std::vector<Item> items;
    Analyse analyse;
    std::size_t depth = 2;
    mutable std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;      // mutex
    bool ended = false;     // mutex: the thread's body has returned
    std::map<std::size_t, Box> done;  // mutex
    std::size_t taken = 0;  // mutex

    void should_stop() const {
      std::lock_guard lock(mutex);
      if (stop) throw LookaheadStopped();
    }
  };
  static void _run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// Runs `body` with a started read-ahead over `items`, closing it when `body`
// returns or raises.
template <class Item, class Record>
void _layers_ahead(std::vector<Item> items, typename LayersAhead<Item, Record>::Analyse analyse,
                   const std::function<void(LayersAhead<Item, Record>&)>& body,
                   long long depth = 2) {
  LayersAhead<Item, Record> ahead(std::move(items), std::move(analyse), depth);
  ahead.start();
  body(ahead);
}

}  // namespace detail

// ---- Matting host runs

namespace detail {

// What a caller of a host run gives: the run request's parameters (passed to
// _host_run_request unchanged), the engine's load parameters and the callbacks.
struct HostRunCall {
  ProgressContext* ctx = nullptr;  // none: no cancel file, load reports, status or stop
  std::string clip_name;
  HostRunArgs request;
  Json engine = Json::object();  // the engine's load parameters
  std::function<void(long long done, long long total)> progress;
  // The next run request (null: none), announced to the host beside this run.
  std::function<Json()> read_ahead;
  std::function<void(const Json& data)> on_piece;  // the host's artifact events
};

// The parameters of _matte_on_host: the engine and its texts, then the call.
struct MatteOnHost {
  std::string engine_name;
  std::string label;     // names the run in messages and in the shortage warning
  std::string oom_hint;  // the advice of the out-of-memory message
  HostRunCall call;
};

// The load reports of a context: its status for stages and an uncounted
// progress for the load's own steps; none without a context.
app::matting_service::LoadReports _load_reports(ProgressContext* ctx);
// Drops a load's scale from the bar: an uncounted 0 of 0 after an uncounted
// last report; nothing otherwise.
void _end_load_scale(ProgressContext* ctx);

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
};

namespace detail {
struct EdgeLightCandidate;
struct EdgeLightAnalysis;
}  // namespace detail

// ---- Per-object trimap runs

namespace detail {

// One host run of a trimap engine (the run's request, the engine's load
// parameters, the layer's progress); the frames written.
using TrimapHostRun = std::function<long long(const HostRunCall& call)>;

// The keyword arguments of _run_per_object_trimap.
struct TrimapRunOptions {
  std::string engine;   // names the engine's alpha folder and the run records
  std::string label;    // the engine in messages and log lines
  Json engine_params = Json::object();  // the engine's load parameters
  TrimapHostRun host_run;
  std::string asset_attr;  // the clip field set to the result: "mematte_asset" or "edge_light_asset"
  std::optional<std::vector<Json>> selected_layer_ids;  // none: every layer on the plate
  std::optional<std::string> matte_mode;
  Json mask_preprocess = nullptr;
  Json highlight_rolloff = nullptr;
  bool keep_trimap_base = false;
  Json record_options = nullptr;  // the recipe recorded beside each layer; null: no records
  std::optional<double> local_margin;  // none: no windows round the marks
  bool follow_r = false;               // R and smoothing follow each layer's pass
  Json temporal_smoothing = 0;         // read only when following R
  std::optional<std::vector<Json>> regenerate_only;  // array indices a regenerate keeps to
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
};

// ---- Temporal smoothing

namespace detail {

// The engine whose per-layer alpha folder holds a layer's MEMatte frames.
inline constexpr std::string_view SMOOTH_BASE_ENGINE = "mematte";
// The pictures of a folder by disk number (a later name of one disk wins).
std::map<long long, stdfs::path> list_sequence(const stdfs::path& folder);

// What one layer's smoothing covers at a radius.
struct SmoothPlan {
  stdfs::path mematte_dir;
  std::map<long long, stdfs::path> mattes;  // disk -> MEMatte frame
  std::vector<long long> targets;           // ascending, each in the mattes
  std::map<long long, stdfs::path> plates;  // disk -> model frame; empty without targets
};

struct SmoothCallbacks {
  std::function<void(long long done, long long total)> progress;
  // The disks the host has written, in its order, each once.
  std::function<void(const std::vector<long long>& disks)> frames_done;
};

}  // namespace detail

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

// ---------------------------------------------------------------- templates

namespace detail {

template <class R>
std::vector<R> ordered_pool(std::string_view kind, std::string_view name, std::size_t count,
                            const std::function<R(std::size_t)>& fn) {
  std::vector<R> results;
  if (count == 0) return results;
  const int width = app::cpu_budget::workers(kind, static_cast<long long>(count));
  threads::ThreadPool pool(static_cast<std::size_t>(width), name, app::cpu_budget::pool_initializer(kind));
  // Closes the pool on every way out: queued work dropped, running work awaited.
  struct Closer {
    threads::ThreadPool& pool;
    ~Closer() { pool.shutdown(/*drop_pending=*/true); }
  } closer{pool};
  std::vector<std::future<R>> futures;
  futures.reserve(count);
  for (std::size_t i = 0; i < count; ++i) futures.push_back(pool.submit([&fn, i] { return fn(i); }));
  results.reserve(count);
  for (auto& future : futures) results.push_back(future.get());
  return results;
}


template <class Item, class Record>
LayersAhead<Item, Record>::LayersAhead(std::vector<Item> items, Analyse analyse, long long depth)
    : state_(std::make_shared<State>()) {
  state_->items = std::move(items);
  state_->analyse = std::move(analyse);
  state_->depth = static_cast<std::size_t>(std::max(depth, 1LL));
}

template <class Item, class Record>
void LayersAhead<Item, Record>::start() {
  thread_ = std::thread([state = state_] {
    threads::set_thread_name("matte-readahead");
    _run(state);
  });
}

template <class Item, class Record>
void LayersAhead<Item, Record>::_run(const std::shared_ptr<State>& state) {
  for (std::size_t index = 0; index < state->items.size(); ++index) {
    {
      std::unique_lock lock(state->mutex);
      state->cond.wait(lock, [&] { return state->stop || index - state->taken < state->depth; });
      if (state->stop) break;
    }
    Box box;
    try {
      box.record.emplace(state->analyse(state->items[index], [state] { state->should_stop(); }));
    } catch (...) {
      box.error = std::current_exception();
    }
    const bool failed = box.error != nullptr;
    {
      std::lock_guard lock(state->mutex);
      state->done.emplace(index, std::move(box));
    }
    state->cond.notify_all();
    if (failed) break;
  }
  {
    std::lock_guard lock(state->mutex);
    state->ended = true;
  }
  state->cond.notify_all();
}

template <class Item, class Record>
std::optional<std::pair<Item, Record>> LayersAhead<Item, Record>::next() {
  if (next_ >= state_->items.size()) return std::nullopt;
  const std::size_t index = next_++;
  Box box;
  {
    std::unique_lock lock(state_->mutex);
    state_->cond.wait(lock, [&] { return state_->done.count(index) > 0; });
    auto node = state_->done.extract(index);
    box = std::move(node.mapped());
    state_->taken = index + 1;
  }
  state_->cond.notify_all();
  if (box.error) std::rethrow_exception(box.error);
  return std::pair<Item, Record>(state_->items[index], std::move(*box.record));
}

template <class Item, class Record>
std::optional<std::pair<Item, Record>> LayersAhead<Item, Record>::ready_next() const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->done.find(state_->taken);
  if (it == state_->done.end() || it->second.error) return std::nullopt;
  return std::pair<Item, Record>(state_->items[it->first], *it->second.record);
}

void warn_reader_left_behind();

template <class Item, class Record>
void LayersAhead<Item, Record>::_close() {
  if (closed_) return;
  closed_ = true;
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->cond.notify_all();
    if (!thread_.joinable()) return;
    const auto timeout = std::chrono::duration<double>(READER_JOIN_TIMEOUT);
    ended = state_->cond.wait_for(lock, timeout, [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    // The thread keeps the state alive; it ends at its next stop test.
    thread_.detach();
    warn_reader_left_behind();
  }
}

}  // namespace detail
}  // namespace twk::matte_jobs
