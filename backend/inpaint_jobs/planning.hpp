#pragma once
// The clean-up run's planning, internal to the library: the cost model and
// phases of its progress bar, and its rules for the temporal window, the plate
// size and mask frames, effect rectangles, the crop plan, the replacing move
// and the plate folder.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cleanup_crop.hpp"
#include "app/progress_texts.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"

namespace twk::inpaint_jobs::detail {

// ---- Phase costs: relative weights on the run's progress bar, in a unit in
// which the engine's encode of the plate costs 1.0 ----

inline constexpr double COST_PLATE_MOVIE = 0.11;
inline constexpr double COST_MASK_MOVIE = 0.03;
inline constexpr double COST_MODEL_WAIT = 0.18;
inline constexpr double COST_ENCODE = 1.0;
inline constexpr double COST_STEP = 0.42;
inline constexpr double COST_DECODE = 1.0;
inline constexpr double COST_NOISE_WARP = 0.92;
inline constexpr double COST_PREVIEW = 0.15;

// ---- Cost model of one diffusion pass ----

// One diffusion pass as three consecutive parts: a silent lead-in (the plate's
// encode, for a second pass also its noise warp), the counted steps, and a
// silent decode. The engine's stage lines move it forward; its step reports
// move it through the steps. Fractions are of the whole pass.
class PassProgress {
 public:
  explicit PassProgress(long long steps, double lead_in = COST_ENCODE,
                        std::string lead_in_name = std::string(app::progress_texts::PACKING_FRAMES));

  // The weight of the whole pass.
  double cost() const;
  // The name of the part now running.
  std::string part() const;
  // Whether the part now running reports no steps.
  bool silent() const;
  // The span of the pass the part now running covers.
  std::pair<double, double> shares() const;
  // How far the pass will be at the next step report; none while silent or
  // before the first counted report.
  std::optional<double> until() const;
  double done() const;

  // One stage line of the engine: denoising or decoding begins; other lines
  // change nothing.
  void stage(std::string_view line);
  // One step report; dropped before denoising, after decoding, or with a
  // total of 0 or less.
  void stepped(long long current, long long total);

  double _lead_in;
  std::string _lead_in_name;
  double _steps;
  bool _denoising = false;
  bool _decoding = false;
  double _stepped = 0.0;
  double _one_report = 0.0;
};

// One stage of a run as the bar shows it.
struct Phase {
  std::string name;
  double cost = 0.0;
  bool silent = false;
  std::string said;  // a shorter label; empty: the name

  std::string stage() const { return said.empty() ? name : said; }
  bool operator==(const Phase&) const = default;
};

// The run's phases in order: plate movie, mask movie, engine wait, pass 1,
// pass 2 (only when `pass2` is given) and the preview, always last.
std::vector<Phase> phase_table(const PassProgress& pass1, const PassProgress* pass2);

// ---- Phase tracker ----

// Puts a run's phases on the job's progress bar, one section per phase
// weighted by its cost, and writes the run's status line "Phase i/n · name"
// to the bar and to the context's status listener. Indexes outside the table
// are clamped, never refused.
class PhaseTracker {
 public:
  PhaseTracker(app::progress_context::ProgressContext& ctx, std::vector<Phase> phases);

  // Makes phase `idx` current.
  void begin(long long idx, const std::string& sub_msg = "");
  // Moves the bar to `sub` (0 to 1) of the current phase.
  void update(double sub, const std::string& sub_msg = "");
  // Shows where a diffusion pass stands inside the current phase.
  void update_pass(const PassProgress& one, const std::string& sub_msg = "");
  // Ends phase `idx`, entering it first when it is not the current one.
  void finish(long long idx, const std::string& sub_msg = "");
  // Ends the whole bar on "Done".
  void done();
  // The status text of the current phase, also handed to the status listener.
  std::string _say(const std::string& sub_msg);

  long long current() const { return _idx; }

 private:
  app::progress_context::ProgressContext& _ctx;
  std::vector<Phase> _phases;
  long long _n;
  app::progress_context::Bar& _bar;
  long long _idx = 0;
};

// ---- Temporal window and run-length rules ----

// The smallest length of the form 8m + 5 not below `n_real` (5 for 5 or less).
long long padded_length(long long n_real);
// The window for a run of `n_real` frames: its padded length, never above
// `ceiling`; the ceiling itself for no frames.
long long fit_temporal_window(long long n_real, long long ceiling = DEFAULT_TEMPORAL);

// ---- Plate size and mask frames ----

// The (width, height) of the first JPEG or PNG file of the folder in path
// order (subfolders and other pictures passed over); FileNotFoundError "no LDR
// frames in <folder>" when there is none.
std::pair<long long, long long> probe_plate_dimensions(const stdfs::path& plate_src_dir);

// The mask files of a run and the 0-based frame index of each.
struct MaskSelection {
  std::vector<stdfs::path> frames;
  std::vector<long long> frame_indices;
};
// The run's mask files as the mask lister gives them, each with its index: the
// disk number a name carries less `start_frame`, or for a name without one the
// range's first index (0 without a range) plus its position in the list.
MaskSelection selected_void_mask_frames(const stdfs::path& masks_dir,
                                        std::optional<std::pair<long long, long long>> frame_range,
                                        long long start_frame = 0);
// The index rule of selected_void_mask_frames over an already listed `frames`.
std::vector<long long> mask_frame_indices(const std::vector<stdfs::path>& frames,
                                          std::optional<std::pair<long long, long long>> frame_range,
                                          long long start_frame);

// Whether the pass left exactly `count` result frames in `frames_dir`; false on
// any error (a count that is no whole number among them).
bool is_whole_result(const stdfs::path& frames_dir, const Json& count);

// The plate's frame size: the probe of `plate_dir`, else its first plate
// picture that reads, else the clip's video metadata with both sides above 0,
// else (0, 0), an unknown size.
std::pair<long long, long long> plate_frame_size(const stdfs::path& plate_dir,
                                                 const stdfs::path& clip_root);

// ---- Effect rectangles ----

using Rect = std::array<double, 4>;

// A stored rectangle list read leniently: items that are not four numbers
// (texts of numbers count) are dropped one by one.
std::vector<Rect> rect_list(const Json& value);

// The layers whose rectangles count for `layer`: the layer, then the layers a
// merged layer was made from, in order (ids the session does not know, and the
// layer itself, skipped).
std::vector<const seg_session::Layer*> effect_rect_contributors(const seg_session::Layer& layer,
                                                                 const seg_session::SegSession* session);

// The five answers of resolve_void_effect_rects.
struct EffectRects {
  std::vector<Rect> effect_rects_static;                // each distinct rectangle once
  std::vector<std::vector<Rect>> effect_rects_per_frame;  // one list per frame index
  bool any_rects = false;    // some frame has a rectangle
  bool kf_animated = false;  // some contributor has an animated rectangle
  std::vector<Rect> effect_rects_for_crop;  // the static list, then every frame's list
};
// The run's effect rectangles over the layer and the layers it was made from:
// the static ones, those in force at each frame index, and the flat crop list.
EffectRects resolve_void_effect_rects(const seg_session::Layer& layer,
                                      const std::vector<long long>& frame_indices,
                                      const seg_session::SegSession* session = nullptr);

// ---- Crop plan ----

// A normalised box (x1, y1, x2, y2), each clamped to [0, 1]; none for a value
// that is not four numbers (texts of numbers count) or that clamps to no area.
std::optional<std::array<double, 4>> coerce_norm_bbox(const Json& bbox);

// The crop plan of a run cropped to its layer: the union of the constraint box
// (unless it covers the whole plate) and the extra boxes, each read by
// coerce_norm_bbox (unreadable or empty ones dropped); no boxes, or a union
// that rounds to no pixels, plans the whole plate.
app::cleanup_crop::CropPlan void_crop_plan(const Json& constraint_bbox,
                                           const std::pair<long long, long long>& plate_wh, long long area,
                                           const std::vector<Json>& extra_bboxes_norm = {});

// ---- Plate folder ----

// The folder of the clip's plate frames: what the clip's frames resolver gives
// for `kind` (its proxy build reporting to the context's progress), else,
// without a chosen model input, the input asset's path. FileNotFoundError
// "the input chosen for the models is missing in '<clip>'" or "no proxy frames
// or input asset available for '<clip>'".
stdfs::path resolve_plate_dir(const clip_status::ClipEntry& clip,
                              app::progress_context::ProgressContext* ctx = nullptr,
                              const std::string& kind = "master");

}  // namespace twk::inpaint_jobs::detail
