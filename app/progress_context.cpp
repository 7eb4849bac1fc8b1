/*
 * Tracks how far a run has come, logs the calls made on it and carries its cancel flag and edit
 * settings. A Bar measures its position in units and places sections or phases along them. Its
 * moving methods record the call, work out a position under the bar's lock and pass it to move_to,
 * which never goes back and then asks the owning context to draw. Locks are released before
 * drawing and before listeners run, because both read back through methods that lock again.
 */
#include "app/progress_context.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::app::progress_context {

namespace {

constexpr int BAR_WIDTH = 30;

Json frame_kwarg(const char* name, const std::optional<long long>& value) {
  Json kwargs = Json::object();
  // An absent number leaves its key out of the recorded call instead of storing null.
  if (value) kwargs[name] = *value;
  return kwargs;
}

}  // namespace

// ---- Bar ----

Bar::Bar(ProgressContext& owner, double units, std::optional<long long> frame_total)
    : owner_(owner), total_(units), frame_total_(frame_total) {}

void Bar::move_to(double position, std::optional<long long> frame_current) {
  {
    std::lock_guard lock(mutex_);
    // A late or lower report cannot pull the bar back: at 40, a move to 30 stays at 40, though the
    // frame number is still taken and the bar redrawn.
    position_ = std::max(position_, position);
    if (frame_current) frame_current_ = frame_current;
  }
  // Called after the lock is released, since draw reads the bar through fraction() and the frame
  // getters, which take the same lock.
  owner_.draw(*this);
}

void Bar::section(double units) {
  owner_.record("bar.section", {units});
  double start = 0.0;
  {
    std::lock_guard lock(mutex_);
    // The new section starts where the previous one was due to end, however far it got: after a
    // section of 10 units from 0, section(20) covers 10 to 30.
    section_start_ += section_units_;
    section_units_ = std::max(units, 0.0);
    start = section_start_;
  }
  move_to(start, std::nullopt);
}

void Bar::set_in_section(double done, std::optional<long long> frame_current) {
  owner_.record("bar.set_in_section", {done}, frame_kwarg("frame_current", frame_current));
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    // Clamped so that overshoot stays out of the next section: from start 10 with 20 units, a done
    // of 25 lands on 30.
    position = section_start_ + std::clamp(done, 0.0, section_units_);
  }
  move_to(position, frame_current);
}

// offset and span are units within the section. With the section at 10 and 20 units long, 1 of 4
// done, offset 5 and span 8 gives 10 + 5 + 8 * 0.25 = 17.
void Bar::set_in_section_fraction(double done, double total, double offset, double span,
                                  std::optional<long long> frame_current) {
  Json kwargs = {{"offset", offset}, {"span", span}};
  if (frame_current) kwargs["frame_current"] = *frame_current;
  owner_.record("bar.set_in_section_fraction", {done, total}, std::move(kwargs));
  // A zero or negative total counts as nothing done, which also avoids the division.
  const double share = total > 0.0 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    position = section_start_ + std::clamp(offset + span * share, 0.0, section_units_);
  }
  move_to(position, frame_current);
}

void Bar::set_total(double units, std::optional<long long> frame_total) {
  owner_.record("bar.set_total", {units}, frame_kwarg("frame_total", frame_total));
  {
    std::lock_guard lock(mutex_);
    // The position and the phases laid out by divide stay in their old units, so at 50 units a
    // change from 100 to 200 drops the bar from half to a quarter.
    total_ = units;
    if (frame_total) frame_total_ = frame_total;
  }
  owner_.draw(*this);
}

void Bar::finish_section(std::optional<long long> frame_current) {
  owner_.record("bar.finish_section", Json::array(), frame_kwarg("frame_current", frame_current));
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    // The section itself stays current; the next section() call moves the start on.
    position = section_start_ + section_units_;
  }
  move_to(position, frame_current);
}

void Bar::done_all() {
  owner_.record("bar.done_all", Json::array());
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    position = total_;
  }
  move_to(position, std::nullopt);
}

// Splits the total into consecutive phases by weight: {1, 3} over 100 units gives 0 to 25 and 25
// to 100. Nothing moves until enter picks a phase.
void Bar::divide(const std::vector<double>& weights) {
  owner_.record("bar.divide", Json::array({Json(weights)}));
  double sum = 0.0;
  for (const double weight : weights) sum += std::max(weight, 0.0);
  std::lock_guard lock(mutex_);
  phases_.clear();
  double start = 0.0;
  for (const double weight : weights) {
    // Negative weights count as zero but still get an empty phase, so indexes keep matching the
    // caller's list. If no weight is positive, every phase is empty at 0.
    const double units = sum > 0.0 ? total_ * std::max(weight, 0.0) / sum : 0.0;
    phases_.emplace_back(start, units);
    start += units;
  }
}

void Bar::enter(long long index, const std::string& stage, bool silent, const std::string& message) {
  owner_.record("bar.enter", {index}, {{"stage", stage}, {"silent", silent}, {"message", message}});
  double start = 0.0;
  {
    std::lock_guard lock(mutex_);
    // An index outside the phases leaves the current section in place, so the bar is redrawn
    // without moving forward.
    if (index >= 0 && static_cast<std::size_t>(index) < phases_.size()) {
      std::tie(section_start_, section_units_) = phases_[static_cast<std::size_t>(index)];
    }
    start = section_start_;
  }
  move_to(start, std::nullopt);
}

void Bar::set_share(double share, const std::string& message) {
  owner_.record("bar.set_share", {share}, {{"message", message}});
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    // A share is a fraction of the section: 0.5 in a phase of 75 units starting at 25 gives 62.5.
    position = section_start_ + section_units_ * std::clamp(share, 0.0, 1.0);
  }
  move_to(position, std::nullopt);
}

// Moves the bar just as the shorter overload does; until goes only into the record, as null when
// absent.
void Bar::set_share(double share, const std::string& message, std::optional<double> until) {
  owner_.record("bar.set_share", {share},
                {{"message", message}, {"until", until ? Json(*until) : Json(nullptr)}});
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    position = section_start_ + section_units_ * std::clamp(share, 0.0, 1.0);
  }
  move_to(position, std::nullopt);
}

// Only recorded: neither the position nor the drawn line changes.
void Bar::name_stage(const std::string& label, bool silent, std::pair<double, double> shares) {
  owner_.record("bar.name_stage", {label},
                {{"silent", silent}, {"shares", {shares.first, shares.second}}});
}

void Bar::finish_section(const std::string& message) {
  owner_.record("bar.finish_section", Json::array(), {{"message", message}});
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    position = section_start_ + section_units_;
  }
  move_to(position, std::nullopt);
}

void Bar::done_all(const std::string& message) {
  owner_.record("bar.done_all", Json::array(), {{"message", message}});
  double position = 0.0;
  {
    std::lock_guard lock(mutex_);
    position = total_;
  }
  move_to(position, std::nullopt);
}

double Bar::fraction() const {
  std::lock_guard lock(mutex_);
  // A bar without units reads as 0, which keeps the division below defined.
  if (total_ <= 0.0) return 0.0;
  return std::clamp(position_ / total_, 0.0, 1.0);
}

std::optional<long long> Bar::frame_current() const {
  std::lock_guard lock(mutex_);
  return frame_current_;
}

std::optional<long long> Bar::frame_total() const {
  std::lock_guard lock(mutex_);
  return frame_total_;
}

// ---- ProgressContext ----

ProgressContext::ProgressContext(ContextOptions options)
    : clip_name_(std::move(options.clip_name)),
      service_(options.service),
      pipeline_name_(std::move(options.pipeline_name)) {}

// Takes the context's lock itself, so callers must not hold it; the other methods therefore record
// first and lock afterwards.
void ProgressContext::record(std::string operation, Json args, Json kwargs) {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(operation), std::move(args), std::move(kwargs)});
}

void ProgressContext::draw(const Bar& bar) const {
  std::function<void(const Bar&)> listener;
  {
    std::lock_guard lock(mutex_);
    // The listener is copied out and called without the lock, so it may use the context, even to
    // replace itself.
    listener = on_bar_;
  }
  if (listener) listener(bar);
  // The listener has been told by now; the text line is for terminals only, so a redirected stderr
  // is not filled with redraws.
  if (::isatty(STDERR_FILENO) == 0) return;
  const double share = bar.fraction();
  // Rounded down, so a share of 0.5 fills 15 of 30 cells and the last cell fills only at 1.0.
  const int filled = static_cast<int>(share * BAR_WIDTH);
  const std::optional<long long> current = bar.frame_current();
  const std::optional<long long> total = bar.frame_total();
  const std::string frames =
      current && total ? fmt::format("  frame {}/{}", *current, *total) : std::string();
  // The carriage return rewrites the same line, and the newline comes only with a full bar,
  // leaving the finished line standing.
  std::fprintf(stderr, "\r%s [%s%s] %3d%%%s%s", pipeline_name().c_str(),
               std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(BAR_WIDTH - filled), ' ').c_str(),
               static_cast<int>(share * 100.0), frames.c_str(), share >= 1.0 ? "\n" : "");
  std::fflush(stderr);
}

void ProgressContext::status(const std::string& text) {
  record("status", {text});
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = on_status_;
  }
  if (listener) listener(text);
}

void ProgressContext::set_on_status(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  on_status_ = std::move(listener);
}

void ProgressContext::set_on_bar(std::function<void(const Bar&)> listener) {
  std::lock_guard lock(mutex_);
  on_bar_ = std::move(listener);
}

std::function<void(const std::string&)> ProgressContext::on_status() const {
  std::lock_guard lock(mutex_);
  return on_status_;
}

void ProgressContext::warn(const std::string& text) {
  record("warn", {text});
  // The text is passed as an argument, so braces in it are not read as format fields.
  log::get("app.progress_context")->warn("{}", text);
}

// Cancelling is cooperative: a run stops only where it calls this, and the exception rises on the
// calling thread. The call is recorded whether or not it throws.
void ProgressContext::check_cancel() {
  record("check_cancel", Json::array());
  if (cancelled_.load()) throw JobCancelledError(clip_name_, 0);
}

void ProgressContext::progress(long long current, long long total, const ProgressOptions& options) {
  Json kwargs = {{"counted", options.counted}};
  if (options.stage) kwargs["stage"] = *options.stage;
  record("progress", {current, total}, std::move(kwargs));
  std::lock_guard lock(mutex_);
  latest_progress_ = ProgressReport{current, total, options.counted, options.stage};
}

Bar& ProgressContext::bar(double units, std::optional<long long> frame_total) {
  record("bar", {units}, frame_kwarg("frame_total", frame_total));
  std::lock_guard lock(mutex_);
  // Each bar is held by pointer, so references handed out earlier stay valid when the vector
  // grows.
  bars_.push_back(std::unique_ptr<Bar>(new Bar(*this, units, frame_total)));
  return *bars_.back();
}

std::function<void(const Json&)> ProgressContext::shortage_warning(const std::string& label) {
  record("shortage_warning", {label});
  // The callback keeps a pointer to this context and must not be called after the context is gone.
  return [this, label](const Json& finding) {
    record("shortage", {label, finding});
    // exchange returns the old value, so only the first finding warns, across all labels and
    // threads, while every finding is recorded.
    if (!shortage_told_.exchange(true)) {
      warn(label + " is short of video memory; close other GPU applications.");
    }
  };
}

void ProgressContext::emit_run_frame(long long layer, long long index, bool fills) {
  record("emit_run_frame", {layer, index}, {{"fills", fills}});
}

void ProgressContext::emit_track_window(long long layer, long long first, long long last) {
  record("emit_track_window", {layer, first, last});
}

void ProgressContext::cancel() {
  record("cancel", Json::array());
  // The flag is set first, so check_cancel sees the cancel even while the file and the service are
  // still being dealt with.
  cancelled_.store(true);
  if (const std::optional<std::string> file = trimap_cancel_file()) {
    try {
      fs::write_atomic(*file, "");
    } catch (const std::exception& e) {
      // A failed write is only logged, so the stop request below is still sent.
      log::get("app.progress_context")->warn("could not create the cancel file {}: {}", *file,
                                              e.what());
    }
  }
  if (service_ != nullptr) service_->stop_request();
}

// Returns a copy, as do the getters below, because another thread may replace the value once the
// lock is released.
std::string ProgressContext::pipeline_name() const {
  std::lock_guard lock(mutex_);
  return pipeline_name_;
}

void ProgressContext::set_pipeline_name(std::string name) {
  std::lock_guard lock(mutex_);
  pipeline_name_ = std::move(name);
}

std::optional<ProgressReport> ProgressContext::latest_progress() const {
  std::lock_guard lock(mutex_);
  return latest_progress_;
}

std::optional<std::string> ProgressContext::trimap_cancel_file() const {
  std::lock_guard lock(mutex_);
  return trimap_cancel_file_;
}

void ProgressContext::set_trimap_cancel_file(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  trimap_cancel_file_ = std::move(path);
}

std::optional<Json> ProgressContext::trimap_brush_params() const {
  std::lock_guard lock(mutex_);
  return trimap_brush_params_;
}

void ProgressContext::set_trimap_brush_params(std::optional<Json> params) {
  std::lock_guard lock(mutex_);
  trimap_brush_params_ = std::move(params);
}

std::shared_ptr<edit_history::EditLease> ProgressContext::edit_lease() const {
  std::lock_guard lock(mutex_);
  return edit_lease_;
}

void ProgressContext::set_edit_lease(std::shared_ptr<edit_history::EditLease> lease) {
  std::lock_guard lock(mutex_);
  edit_lease_ = std::move(lease);
}

std::optional<std::vector<long long>> ProgressContext::edit_seed_frames() const {
  std::lock_guard lock(mutex_);
  return edit_seed_frames_;
}

void ProgressContext::set_edit_seed_frames(std::optional<std::vector<long long>> frames) {
  std::lock_guard lock(mutex_);
  edit_seed_frames_ = std::move(frames);
}

// A snapshot: calls recorded later do not appear in it.
std::vector<Call> ProgressContext::recorded() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Lets a run use the caller's context or make its own. A new context is owned by `own`, which must
// live as long as the returned pointer is used; with a given context `own` is left untouched.
ProgressContext* run_context(ProgressContext* given, std::unique_ptr<ProgressContext>& own, ContextOptions options) {
  if (given == nullptr) {
    own = std::make_unique<ProgressContext>(std::move(options));
    return own.get();
  }
  // Of the options, a given context takes only the pipeline name, and only if it has none yet.
  if (given->pipeline_name().empty()) given->set_pipeline_name(std::move(options.pipeline_name));
  return given;
}

}  // namespace twk::app::progress_context
