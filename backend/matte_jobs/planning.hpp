#pragma once
// The matting pipelines' planning, internal to the library: the module's
// constants, which layers a run processes and where their masks lie, which
// frames a continued run still computes, how masks are read, cleaned and
// summarised, the crop windows of a run, and what lies beyond the masks'
// coverage.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/edge_light/sizes.hpp"
#include "app/errors.hpp"
#include "app/frame_naming.hpp"
#include "app/image/crop_window.hpp"
#include "app/image/layer_crop.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::matte_jobs {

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

inline constexpr long long DEFAULT_START_FRAME = app::frame_naming::DEFAULT_START_FRAME;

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

// ---- Continue planning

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

// ---- Mask summaries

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
// "soft" for a layer from an external source; else the manifest's
// mask_policy, lower-cased, when it is a known policy; else "auto".
std::string _edge_light_mask_policy_for_clip(const ClipEntry& clip, const Layer* layer = nullptr);
// The mask at `fpath` under `policy`; none when nothing could be read.
std::optional<cv::Mat> _read_edge_light_mask_image(const std::string& fpath,
                                                   std::string_view policy,
                                                   std::string_view clip_name = {},
                                                   long long frame_index = 0);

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


}  // namespace twk::matte_jobs
