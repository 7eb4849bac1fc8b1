/*
 * Runs one farm task on a worker and returns its outcome as a TaskResult. execute_task chooses a
 * probe or a pipeline run by the task's type, and both report through a FileProgressReporter. A
 * pipeline run also rebuilds the clip and session, borrows a service from the ServiceCache, which
 * keeps it between tasks of equal configuration, and ties the job's progress callbacks to the
 * progress file. What the pipeline job throws becomes a failed or cancelled result, while a probe
 * can throw to the caller.
 */
#include "app/farm/cli/farm_task.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include "app/errors.hpp"
#include "app/job_queue.hpp"
#include "app/progress_context.hpp"
#include "app/progress_texts.hpp"
#include "app/service/vorlane_service.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/job_router/job_router.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace twk::app::cli::farm_task {
namespace {

namespace stdfs = std::filesystem;
using progress_context::ProgressContext;

std::shared_ptr<log::Logger> logger() { return log::get("cli.farm_task"); }

// The keys a worker configuration may hold.
constexpr std::array<std::string_view, 9> CONFIG_KEYS = {
    "void_host", "void_root", "model_path", "transformer_path", "transformer_path_pass2",
    "raft_weights", "sam3_host", "sam3_checkpoint_dir", "matte_host"};

// A worker configuration names a few paths; a file larger than this is none.
constexpr std::uint64_t CONFIG_LIMIT = std::uint64_t{1} << 20;

std::string gpu_label(const std::optional<int>& index) {
  return index ? std::to_string(*index) : "none";
}

// "Kind: message" of a failure that is not the operator's own text.
std::string failure_text(const std::exception& e) {
  // An application Error supplies its own kind through text(); other exceptions have none and are
  // given "RuntimeError".
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->text();
  return std::string("RuntimeError: ") + e.what();
}

// Appends one line and flushes it; several probes may share a folder.
void append_line(const stdfs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
  // Flushed before the check, so a write that fails when the buffer empties is noticed too.
  out.flush();
  if (!out) throw OSError("Cannot append to " + text::repr(file.string()));
}

// Stops the job once the farm side leaves the cancel file beside the task file,
// or once the worker is asked to stop (`stop`, its farm_host session ending):
// `cancel` is called once, from the watch's own thread.
class CancelWatch {
 public:
  // Destroying the watch asks its thread to stop and joins it. Whatever `cancel` refers to must
  // therefore outlive the watch, and no call to `cancel` can come after the watch is gone.
  CancelWatch(stdfs::path file, std::stop_token stop, std::function<void()> cancel)
      : thread_([file = std::move(file), stop = std::move(stop),
                 cancel = std::move(cancel)](const std::stop_token& done) {
          // Local to the thread and shared with nothing; the interruptible wait below needs a lock
          // to work with.
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          while (!done.stop_requested()) {
            std::error_code ec;
            if (stop.stop_requested()) {
              logger()->info("the worker is stopping: stopping the task in {}", file.parent_path().string());
              cancel();
              return;
            }
            // With the error code, a failed lookup counts as not found and is tried again on the
            // next round.
            if (stdfs::exists(file, ec)) {
              logger()->info("{} found: stopping the task", file.string());
              cancel();
              return;
            }
            // The predicate is constantly false, so the wait ends after 100 ms or as soon as
            // `done` is requested. Ending the watch thus does not sit out the interval, while a
            // stopping worker or a new cancel file is noticed on the next round.
            wake.wait_for(lock, done, std::chrono::milliseconds(100), [] { return false; });
          }
        }) {}

 private:
  std::jthread thread_;
};

// The probe: proves that a task reached a worker exactly once and ended the way
// its file asks, without any engine.
task_schema::TaskResult run_probe(const task_schema::FarmTask& task, FileProgressReporter& reporter,
                                  std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  const double seconds = json::get_float(task.params, "seconds", 0.0);
  const std::string outcome = json::get_str(task.params, "outcome", "success");
  // Checked before anything is written, so a refused probe leaves no line in runs.log.
  if (outcome != "success" && outcome != "failure" && outcome != "cancelled" &&
      outcome != "raise") {
    throw ValueError("probe outcome must be success, failure, cancelled or raise, not " +
                     text::repr(outcome));
  }
  // One line for each run, so a task that was run twice shows its id twice.
  append_line(task.task_file.parent_path() / "runs.log", task.task_id);
  reporter.report(0, 1, "probe");
  // Its wait is what a cancel cuts short, as it stops a pipeline job.
  std::stop_source cut;
  // The watch lives as long as this block. Its thread has been joined by the time `cut` is read
  // below, which is why `cut` is declared outside.
  if (seconds > 0) {
    const CancelWatch watch(task.task_file.parent_path() / CANCEL_NAME, std::move(stop),
                            [&cut] { cut.request_stop(); });
    // At most a billion seconds, which nanoseconds still hold.
    threads::sleep_for(cut.get_token(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::duration<double>(std::min(seconds, 1e9))));
  }
  if (cut.stop_requested()) {
    task_schema::TaskResult result;
    result.task_id = task.task_id;
    result.cancelled = true;
    result.error = "probe task cancelled";
    result.elapsed_sec = clock::seconds_since(start);
    return result;
  }
  // Raised after the wait and before the final report, so the progress file still says 0 of 1.
  if (outcome == "raise") {
    throw RuntimeError(json::get_str(task.params, "error", "probe task raised"));
  }
  reporter.report(1, 1, "probe");
  task_schema::TaskResult result;
  result.task_id = task.task_id;
  // An outcome of "cancelled" asked for by the task ends here without an error text, unlike a
  // probe that was really cut short above.
  result.success = outcome == "success";
  result.cancelled = outcome == "cancelled";
  if (outcome == "failure") result.error = "probe task failed as asked";
  result.elapsed_sec = clock::seconds_since(start);
  return result;
}

// Takes the first clip of the scan; the check for none keeps front() valid.
clip_status::ClipEntry project_clip(const std::string& project_dir) {
  std::vector<clip_status::ClipEntry> clips = clip_status::scan_project_clips(project_dir);
  if (clips.empty()) throw ValueError("project folder " + text::repr(project_dir) + " holds no clip");
  return std::move(clips.front());
}

// A pipeline task: the clip rebuilt from its project folder and the session
// from its document, one run of the job dispatch, its outcome as the result.
task_schema::TaskResult run_pipeline(const task_schema::FarmTask& task, const WorkerConfig& config,
                                     FileProgressReporter& reporter, ServiceCache& service_cache,
                                     std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  task_schema::TaskResult result;
  result.task_id = task.task_id;
  // The job works on this copy of the task's parameters, and the flags read after the run come
  // from it.
  job_router::JobParams params{.values = task.params};
  // Declared outside the try, like `params`, so that a run that throws can still hand back what
  // the session holds.
  std::optional<seg_session::SegSession> session;
  bool stopped = false;
  try {
    clip_status::ClipEntry clip = project_clip(task.project_dir);
    if (task.session) session = seg_session::SegSession::from_dict(*task.session);
    service::VorlaneService& service = service_cache.service_for(config);
    ProgressContext ctx({.clip_name = clip.name,
                         .pipeline_name = task.job_type,
                         .service = &service._get_matting_service()});
    // Declaration order matters from `ctx` to `watch`: they are destroyed in reverse, so the watch
    // thread is joined first, then the callbacks are unhooked, and the context they both use goes
    // last.
    const detail::ProgressBinding binding(ctx, reporter, task.job_type);
    const CancelWatch watch(task.task_file.parent_path() / CANCEL_NAME, std::move(stop), [&ctx] { ctx.cancel(); });
    job_router::run_pipeline_job(service, {.job_type = job_queue::job_type_named(task.job_type),
                                           .clip = clip,
                                           .session = session ? &*session : nullptr,
                                           .params = params,
                                           .ctx = &ctx});
    // A whole matte run keeps its finished frames and returns when stopped;
    // the farm must still hear that it did not finish.
    stopped = ctx.is_cancelled();
    result.success = !stopped;
    result.cancelled = stopped;
    if (stopped) result.error = "Job cancelled for " + text::repr(clip.name);
  } catch (const JobCancelledError& e) {
    // The specific kinds must be caught before std::exception. The message of a cancel or a
    // VorlaneError goes out as it stands, and other failures get their kind in front.
    result.cancelled = true;
    result.error = e.what();
  } catch (const VorlaneError& e) {
    result.error = e.what();
  } catch (const std::exception& e) {
    result.error = failure_text(e);
  }
  // A flag the job never set reads as false.
  const auto flag = [&](std::string_view key) { return params.values.value(std::string(key), false); };
  result.edit_superseded = flag(job_router::EDIT_SUPERSEDED);
  result.track_rolled_back = flag(job_router::TRACK_ROLLED_BACK);
  // Also done for failed and cancelled runs. The session is absent when the task carried none or
  // the run failed before it was rebuilt.
  if (session) {
    result.session = session->to_dict();
    result.track_runtime = session->track_runtime_handoff();
  }
  result.elapsed_sec = clock::seconds_since(start);
  // Reading the error is valid here: a result that is neither a success nor cancelled came through
  // a catch block that set it.
  logger()->info("task {} ({}) ended: {}", task.task_id, task.job_type,
                 result.success ? "success" : result.cancelled ? "cancelled" : "failed: " + *result.error);
  return result;
}

// An absent key and a null both give the empty text; another value that is not a string is refused
// with the key's name.
std::string config_text(const Json& doc, std::string_view key, const std::string& where) {
  const Json* value = json::find(doc, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) throw ValueError(where + ": \"" + std::string(key) + "\" must be a path text");
  return value->get<std::string>();
}

// Absent, null and empty all select the program that process::program_beside gives for the key.
std::string program_or_default(const Json& doc, std::string_view key, const std::string& where) {
  const std::string given = config_text(doc, key, where);
  return given.empty() ? process::program_beside(key).string() : given;
}

// The clean-up engine wrapper's configuration as the service takes it.
Json wrapper_json(const cleanup_wrapper::WrapperConfig& config) {
  Json doc = {{"void_host", config.void_host},
              {"void_root", config.void_root},
              {"model_path", config.model_path},
              {"transformer_path", config.transformer_path}};
  // The optional paths are left out when unset, not written as null.
  if (config.transformer_path_pass2) doc["transformer_path_pass2"] = *config.transformer_path_pass2;
  if (config.raft_weights) doc["raft_weights"] = *config.raft_weights;
  return doc;
}

}  // namespace

void no_crash_dialogs() {}

ServiceCache::ServiceCache(std::optional<int> gpu_index) : gpu_index_(gpu_index) {}

ServiceCache::~ServiceCache() = default;

// The reference stays valid until a call with a different configuration or until teardown, so
// callers should not keep it from one task to the next.
service::VorlaneService& ServiceCache::service_for(const WorkerConfig& config) {
  if (service_ && config_ == config) return *service_;
  if (service_) {
    logger()->info("worker configuration changed: a new service (gpu={})", gpu_label(gpu_index_));
    // Released before the new one is built. Assigning over it would build the new service first,
    // and both would exist for a while.
    service_.reset();
  }
  service_ = std::make_unique<service::VorlaneService>(service::ServiceOptions{
      .matte_host = config.matte_host,
      .segmentation = {.sam3_host = config.sam3_host, .checkpoint_dir = config.sam3_checkpoint_dir},
      .void_config = wrapper_json(config.cleanup)});
  // Stored after the service was built: if construction throws, service_ is still empty and the
  // next call builds again.
  config_ = config;
  return *service_;
}

void ServiceCache::teardown() {
  service_.reset();
  config_.reset();
  logger()->info("service cache torn down (gpu={})", gpu_label(gpu_index_));
}

FileProgressReporter::FileProgressReporter(const stdfs::path& task_file)
    : path_(task_file.parent_path() / "task.progress.json") {}

void FileProgressReporter::report(long long current, long long total, const std::string& stage) {
  Json doc = Json::object();
  doc["current"] = current;
  doc["total"] = total;
  doc["stage"] = stage;
  // Covers the sweep and the write, so reports from several threads replace the file one after
  // another.
  const std::lock_guard lock(mutex_);
  // Swept once, ahead of this reporter's first write, so the sweep cannot meet a staging file of
  // its own.
  if (!swept_) {
    sweep_staging();
    swept_ = true;
  }
  fs::write_atomic(path_, json::dumps(doc));
}

// Removes files in the task's folder that were staged for this progress file, and leaves those
// staged for other targets. A folder that cannot be opened ends the loop at once without a
// failure.
void FileProgressReporter::sweep_staging() const {
  std::error_code ec;
  for (stdfs::directory_iterator it(path_.parent_path(), ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    if (fs::staged_target(it->path()) == path_) stdfs::remove(it->path(), ec);
  }
}

namespace detail {

// Without a path the document stays an empty object, so the host programs take their defaults and
// the checkpoint folder stays empty.
WorkerConfig load_worker_config(const std::optional<stdfs::path>& path) {
  Json doc = Json::object();
  const std::string where = path ? "worker config " + text::repr(path->string()) : "worker config";
  if (path) {
    const std::string text = fs::read_file(*path, CONFIG_LIMIT);
    try {
      doc = json::parse(text);
    } catch (const ValueError& e) {
      throw ValueError(where + " is not JSON: " + e.what());
    }
    if (!doc.is_object()) throw ValueError(where + " must hold a JSON object");
  }
  // Runs over the whole document before a field is used, so a misspelled key is an error instead
  // of a silent default.
  for (const auto& [key, value] : doc.items()) {
    if (std::find(CONFIG_KEYS.begin(), CONFIG_KEYS.end(), key) == CONFIG_KEYS.end()) {
      throw ValueError(where + ": unknown key \"" + key + "\"");
    }
    // Called for its type check; the text is read again below.
    config_text(doc, key, where);
  }
  WorkerConfig config;
  config.cleanup = cleanup_wrapper::WrapperConfig::from_json(doc);
  // Replaces what from_json read, so that an empty entry gets the default program.
  config.cleanup.void_host = program_or_default(doc, "void_host", where);
  config.sam3_host = program_or_default(doc, "sam3_host", where);
  config.sam3_checkpoint_dir = config_text(doc, "sam3_checkpoint_dir", where);
  config.matte_host = program_or_default(doc, "matte_host", where);
  return config;
}

ProgressBinding::ProgressBinding(ProgressContext& ctx, FileProgressReporter& reporter, std::string stage)
    : ctx_(ctx), reporter_(reporter), stage_(std::move(stage)) {
  // This first report goes straight to the reporter, so its failure reaches the caller, while
  // later ones pass through write, which logs it.
  reporter_.report(0, 100, stage_);
  // Both callbacks hold `this`, so the binding must stay where it is until its destructor clears
  // them.
  ctx_.set_on_status([this](const std::string& text) { on_status(text); });
  ctx_.set_on_bar([this](const progress_context::Bar& bar) { on_bar(bar); });
}

ProgressBinding::~ProgressBinding() {
  ctx_.set_on_status({});
  ctx_.set_on_bar({});
}

void ProgressBinding::on_status(const std::string& text) {
  const std::lock_guard lock(mutex_);
  // Remembers the frame at which the status arrived, so on_bar can leave the text up until the
  // frame moves on. A status given at frame 5 survives further bars at frame 5 and gives way to
  // the frame text at frame 6.
  status_frame_ = frame_;
  write(percent_, text);
}

void ProgressBinding::on_bar(const progress_context::Bar& bar) {
  // Rounded down, so 0.999 gives 99 and 100 appears when the fraction reaches 1.
  const auto percent = static_cast<long long>(std::floor(std::clamp(bar.fraction(), 0.0, 1.0) * 100.0));
  const std::optional<long long> frame = bar.frame_current();
  const std::lock_guard lock(mutex_);
  frame_ = frame;
  if (frame && *frame > 0 && frame != status_frame_) {
    write(percent, progress_texts::frame_of(*frame, bar.frame_total()));
  } else {
    // The percentage moves on while the last text stays.
    write(percent, stage_);
  }
}

// Both callers hold mutex_. The stage is taken by value because on_bar may pass stage_ itself,
// which is assigned below.
void ProgressBinding::write(long long percent, std::string stage) {
  // An unchanged pair is not written again: a bar going from 0.421 to 0.428 stays at 42 and, with
  // the same text, leaves the file alone.
  if (percent == percent_ && stage == stage_) return;
  percent_ = percent;
  stage_ = std::move(stage);
  try {
    reporter_.report(percent_, 100, stage_);
  } catch (const std::exception& e) {
    // The job matters more than its progress file.
    logger()->warn("could not write {}: {}", reporter_.path().string(), e.what());
  }
}

}  // namespace detail

task_schema::TaskResult execute_task(const task_schema::FarmTask& task, const WorkerConfig& config,
                                     FileProgressReporter& reporter, ServiceCache& service_cache,
                                     std::stop_token stop) {
  if (task.task_type == "probe") return run_probe(task, reporter, std::move(stop));
  if (task.task_type == "pipeline") return run_pipeline(task, config, reporter, service_cache, std::move(stop));
  // An unknown type is answered with an error in the result instead of a throw, and neither the
  // service nor the progress file is touched.
  task_schema::TaskResult refused;
  refused.task_id = task.task_id;
  refused.error = "unknown farm task type " + text::repr(task.task_type) + " (pipeline or probe)";
  return refused;
}

}  // namespace twk::app::cli::farm_task
