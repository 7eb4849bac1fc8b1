#pragma once
// The per-object trimap run's own records and per-run parts, shared by its
// source files and their tests: the candidate of a layer, its analysis, the
// values the analysis reads ahead on its own thread, and the progress plan.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "core/progress.hpp"

namespace twk::matte_jobs::detail {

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

// The record of one layer the run works from, made before the layers are
// analysed. The analysis completes it with "beyond" and "unchanged".
struct TrimapCandidate {
  Layer* layer = nullptr;  // the session's layer; the analysis reaches it only through the gate
  long long object_id = 0;  // the layer's, copied for the read-ahead
  std::string name;         // the layer's, copied for the read-ahead
  stdfs::path mask_dir;     // the layer's masks in the local working copy
  stdfs::path mask_age_dir;  // whose age tells how old the masks are
  std::optional<stdfs::path> hint_dir;  // the hint engine's owned result, local
  std::vector<stdfs::path> paths;       // one mask path per input name
  stdfs::path alpha_dir;                // the layer's folder under the local alpha root
  long long on_disk = 0;                // how many of `paths` the mask folder lists

  // Set by the analysis: the input names whose mask holds nothing, beyond the
  // masks' coverage or between (every name for a layer without a usable
  // mask), and how many planned frames kept
  // their result because the marks leave their trimap as it was (only when
  // some did).
  std::optional<std::vector<std::string>> beyond;
  std::optional<long long> unchanged;
};

// What the analysis found of a layer whose masks are not all empty.
struct TrimapAnalysis {
  MaskSummary summary;                               // one entry per input name
  std::vector<std::optional<std::string>> mask_names;  // the mask read per input name
  long long first = 0;                               // coverage range, positions
  long long last = 0;
  std::vector<long long> todo;                       // positions to compute, ascending
};

// Guards what a read-ahead left behind may still reach of the job (its
// context, session and layers): each such use holds the gate, and once the
// run has closed it every later use is a LookaheadStopped.
class RunGate {
 public:
  // Runs `use` holding the gate; LookaheadStopped once closed.
  template <class Fn>
  auto hold(Fn&& use) const {
    std::shared_lock lock(mutex_);
    if (closed_) throw LookaheadStopped();
    return use();
  }
  // Waits for a use in progress, then refuses every later one.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool closed_ = false;
};

// The run's values the analysis reads, fixed before the read-ahead starts and
// held by it, so a thread left behind frees nothing under itself.
struct TrimapRun {
  ClipEntry clip;  // a copy
  SegSession* session = nullptr;   // behind the gate
  ProgressContext* ctx = nullptr;  // behind the gate
  std::shared_ptr<RunGate> gate = std::make_shared<RunGate>();
  long long h_img = 0;
  long long w_img = 0;
  Json mask_preprocess = nullptr;
  std::map<long long, stdfs::path> keyed_masks;
  std::vector<std::string> input_names;
  stdfs::path alpha_server;  // the engine's alpha folder in the clip's own storage
  std::optional<std::string> matte_mode;
  std::string engine;
  Json record_options = nullptr;  // null: no records
  std::optional<std::vector<Json>> regenerate_only;
  long long sf = DEFAULT_START_FRAME;
  bool keep_trimap_base = false;
  std::optional<double> local_margin;

  // The layer's analysis; none when every mask is empty. Writes "beyond" and
  // maybe "unchanged" into `cand`.
  std::optional<TrimapAnalysis> _analyse(TrimapCandidate& cand, const std::function<void()>& should_stop) const;
  // The mask reader: none for a missing or unreadable file, else the mask
  // with every pixel above 10 at 255 and the rest 0.
  static std::optional<cv::Mat> _read(long long mask_i, const stdfs::path& mask_path);
  // The mask summary's stop probe: the read-ahead's stop test, then the job's.
  void _stop(const std::function<void()>& should_stop) const;
};

// The run's progress bar in work units and frames, planned per layer and stage.
class TrimapProgress {
 public:
  using FramesDone = std::function<void(const std::vector<long long>& disks)>;

  // Opens the bar of `ctx` with every layer's estimate: its "on_disk" frames
  // at its weight. `tails` is each layer's (pre, post) units, used in
  // one-stage runs only.
  TrimapProgress(ProgressContext& ctx, long long stages, const std::vector<long long>& on_disk,
                 const std::vector<std::pair<long long, long long>>& tails);

  long long stages() const { return stages_; }
  long long frame_units() const { return frame_units_; }
  long long weight(std::size_t index) const { return weights_.at(index); }
  const std::pair<long long, long long>& tail(std::size_t index) const { return tails_.at(index); }
  app::progress_context::Bar& bar() const { return *bar_; }
  long long frames_behind() const { return frames_behind_; }
  void add_frames_behind(long long n) { frames_behind_ += n; }

  // Replaces the layer's estimate by its plan and the bar's totals follow.
  void _plan(std::size_t index, long long frames, long long work);
  // The relay of stage `stage` of `n` frames, `offset` units into the section.
  Progress _stage_progress(long long n, long long stage, long long offset = 0) const;
  // The host run's progress of one layer: the bar at done x frame units, the
  // pass marks ticked, and when `frames_done` is given each planned name's
  // disk handed over once, in order.
  Progress _progress(std::vector<std::string> names, PassMarks* marks, FramesDone frames_done) const;
  // `report`, then the pass marks' stage tick.
  static Progress _ticked(Progress report, PassMarks* marks);
  // `span` units from `offset` into the section, the frame counter at the
  // frames behind when called.
  Progress relay(long long offset, long long span) const;

 private:
  long long stages_;
  long long frame_units_;
  std::vector<std::pair<long long, long long>> tails_;
  std::vector<long long> weights_;
  std::vector<long long> frames_by_layer_;
  std::vector<long long> work_by_layer_;
  app::progress_context::Bar* bar_;
  long long frames_behind_ = 0;
};

}  // namespace twk::matte_jobs::detail
