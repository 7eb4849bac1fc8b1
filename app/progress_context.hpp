#pragma once
// Stands for the application's ProgressContext: the progress, status and stop
// context of one job, with the handle of the job's progress bar. It records
// every call made of it and of its bar, in order, so a job's conversation with
// the operator can be read back, and on a terminal it draws the bar on standard
// error.
//
// Safe from several threads: check_cancel comes from a pass's read-ahead thread
// and its mask pool, status and progress from the matting service's loader
// thread, cancel from whoever stops the job.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/edit_history.hpp"
#include "core/json.hpp"

namespace twk::app::progress_context {

// What a stop reaches besides the context's flag: the engine request in flight,
// which it ends at once.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void stop_request() = 0;
};

// One call of the context or of its bar: the operation ("status", "bar.section"),
// its positional arguments (a list) and its named ones (an object, the names as
// the callers give them: counted, stage, fills, frame_total, frame_current,
// offset, span).
struct Call {
  std::string operation;
  Json args;
  Json kwargs;

  bool operator==(const Call&) const = default;
};

// The last progress report.
struct ProgressReport {
  long long current = 0;
  long long total = 0;
  bool counted = false;
  std::optional<std::string> stage;
};

struct ProgressOptions {
  bool counted = false;
  std::optional<std::string> stage;
};

class ProgressContext;

// The job's progress bar. Units are the job's own weights: the bar holds a
// total of units, a job opens sections of it one after another and reports how
// far it is inside the open one. The filled share never moves back.
class Bar {
 public:
  // Opens the next section, of `units`, where the open one ends.
  void section(double units);
  // `done` units into the open section (capped at its size).
  void set_in_section(double done, std::optional<long long> frame_current = std::nullopt);
  // done/total of `span` units, `offset` units into the open section. A zero
  // total counts as nothing done.
  void set_in_section_fraction(double done, double total, double offset, double span,
                               std::optional<long long> frame_current = std::nullopt);
  // A new total of units (and of frames, when given).
  void set_total(double units, std::optional<long long> frame_total = std::nullopt);
  // Fills the open section.
  void finish_section(std::optional<long long> frame_current = std::nullopt);
  // Fills the bar.
  void done_all();

  // A bar of phases (the clean-up job's): `weights` divide the bar into one
  // section per phase, each spanning its weight's share of the bar, in order.
  void divide(const std::vector<double>& weights);
  // Makes phase section `index` current, labelled `stage`; `silent`: it
  // reports no progress of its own.
  void enter(long long index, const std::string& stage, bool silent, const std::string& message);
  // `share` (0 to 1) of the current section done; `until`: where the next
  // report will take it, when known.
  void set_share(double share, const std::string& message);
  void set_share(double share, const std::string& message, std::optional<double> until);
  // Labels the part of the current section now running, which covers `shares`
  // of the section and is `silent` when it reports nothing.
  void name_stage(const std::string& label, bool silent, std::pair<double, double> shares);
  // finish_section and done_all with the status text they end on.
  void finish_section(const std::string& message);
  void done_all(const std::string& message);

  // The filled share, 0 to 1.
  double fraction() const;
  std::optional<long long> frame_current() const;
  std::optional<long long> frame_total() const;

 private:
  friend class ProgressContext;
  Bar(ProgressContext& owner, double units, std::optional<long long> frame_total);
  void move_to(double position, std::optional<long long> frame_current);

  ProgressContext& owner_;
  mutable std::mutex mutex_;
  double total_;
  std::optional<long long> frame_total_;
  std::optional<long long> frame_current_;
  double section_start_ = 0.0;
  double section_units_ = 0.0;
  std::vector<std::pair<double, double>> phases_;  // (start, units) of each divided section
  double position_ = 0.0;
};

struct ContextOptions {
  std::string clip_name;
  std::string pipeline_name;
  // The service whose request in flight a stop ends; none: a stop only raises
  // the flag. Not owned: it outlives the context.
  Stoppable* service = nullptr;
};

// The progress, status and stop context of one job.
class ProgressContext {
 public:
  explicit ProgressContext(ContextOptions options = {});
  ProgressContext(const ProgressContext&) = delete;
  ProgressContext& operator=(const ProgressContext&) = delete;

  // The job's status line; also handed to the on_status listener when one is set.
  void status(const std::string& text);
  // A listener of every status line (the clean-up job's phase tracker reads the
  // phases from them); none: nobody listens. Called on the thread that reports.
  void set_on_status(std::function<void(const std::string&)> listener);
  // That listener; none when nobody listens.
  std::function<void(const std::string&)> on_status() const;
  // A listener of every move of a bar (a farm task's progress file follows
  // them); none: nobody listens. Called on the thread that moves the bar.
  void set_on_bar(std::function<void(const Bar&)> listener);
  // A warning; the job goes on.
  void warn(const std::string& text);
  // Returns while the job runs; JobCancelledError(clip_name, 0) once stopped.
  void check_cancel();
  // An engine-load report; (0, 0, counted false) ends the load's scale.
  void progress(long long current, long long total, const ProgressOptions& options = {});
  // Starts the job's bar (a new one each call) and returns its handle, which
  // lives as long as the context.
  Bar& bar(double units, std::optional<long long> frame_total = std::nullopt);
  // A callback for the engine's card-memory shortage finding: the first call
  // warns that `label` is starved for video memory, later ones are only recorded.
  std::function<void(const Json& finding)> shortage_warning(const std::string& label);
  // Moves the layer's tick to `index` (fills false), or marks that frame written.
  void emit_run_frame(long long layer, long long index, bool fills = false);
  // Lights first..last of the layer's row; -1, -1 takes the lit stretch away.
  void emit_track_window(long long layer, long long first, long long last);

  // The stop: raises is_cancelled, creates trimap_cancel_file when one is set
  // (the host then stops at its next frame) and ends the service's request in flight.
  void cancel();

  std::string pipeline_name() const;
  void set_pipeline_name(std::string name);
  const std::string& clip_name() const noexcept { return clip_name_; }
  bool is_cancelled() const noexcept { return cancelled_.load(); }
  std::optional<ProgressReport> latest_progress() const;

  // Set by the job dispatch before the job runs; each none when not set.
  std::optional<std::string> trimap_cancel_file() const;
  void set_trimap_cancel_file(std::optional<std::string> path);
  std::optional<Json> trimap_brush_params() const;
  void set_trimap_brush_params(std::optional<Json> params);
  std::shared_ptr<edit_history::EditLease> edit_lease() const;
  void set_edit_lease(std::shared_ptr<edit_history::EditLease> lease);
  std::optional<std::vector<long long>> edit_seed_frames() const;
  void set_edit_seed_frames(std::optional<std::vector<long long>> frames);

  // Every call so far, in order.
  std::vector<Call> recorded() const;

 private:
  friend class Bar;
  void record(std::string operation, Json args, Json kwargs = Json::object());
  void draw(const Bar& bar) const;

  const std::string clip_name_;
  Stoppable* const service_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> shortage_told_{false};

  mutable std::mutex mutex_;
  std::string pipeline_name_;
  std::optional<ProgressReport> latest_progress_;
  std::optional<std::string> trimap_cancel_file_;
  std::optional<Json> trimap_brush_params_;
  std::shared_ptr<edit_history::EditLease> edit_lease_;
  std::optional<std::vector<long long>> edit_seed_frames_;
  std::function<void(const std::string&)> on_status_;
  std::function<void(const Bar&)> on_bar_;
  std::vector<std::unique_ptr<Bar>> bars_;
  std::vector<Call> calls_;
};

// The context a run reports to: the caller's `given`, named
// options.pipeline_name when it has no name yet; without one, a context of the
// run's own made from `options` and kept in `own`.
ProgressContext* run_context(ProgressContext* given, std::unique_ptr<ProgressContext>& own, ContextOptions options);

}  // namespace twk::app::progress_context
