#pragma once
// Stands for the application's farm task module (cli.farm_task): what the farm
// worker calls to run one task on a worker's service cache. Two task types:
//   "pipeline": one GPU job of the application (its JobType member's name, the
//     project folder, the session document and the flat job parameters) run
//     through the job dispatch on the worker's pipeline service, exactly as the
//     desktop's GPU worker runs it;
//   "probe": exercises the worker end to end without any engine: it appends its
//     task id as one line to "runs.log" beside its task file, waits "seconds",
//     and ends as "outcome" says ("success", "failure", "cancelled", or "raise"
//     for a crash with the text "error"); a stop during its wait ends it
//     cancelled.
// A running task is stopped by a file "task.cancel" beside its task file, or
// by its worker's stop.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/engine_host/cleanup_wrapper.hpp"
#include "app/farm/distributed/common/task_schema.hpp"
#include "app/progress_context.hpp"
#include "core/json.hpp"

namespace twk::app::service {
class VorlaneService;
}  // namespace twk::app::service

namespace twk::app::cli::farm_task {

namespace task_schema = distributed::common::task_schema;

// The file whose appearance beside a task file stops that task.
inline constexpr std::string_view CANCEL_NAME = "task.cancel";

// The application switches off the crash dialogs a failing process would show
// and wait on; this platform shows none, so there is nothing to switch off.
void no_crash_dialogs();

// What a worker's pipeline service starts: the hosts' programs and model
// folders. Its JSON file holds any of these keys, each a path text (or null
// for the default):
//   "void_host", "void_root", "model_path", "transformer_path",
//   "transformer_path_pass2", "raft_weights"  the clean-up engine wrapper's;
//   "sam3_host", "sam3_checkpoint_dir"         the segmentation host's;
//   "matte_host"                                the matting host's (its engines
//                                               need no model folder).
// A program left out is process::program_beside(key): the one beside farm_host.
struct WorkerConfig {
  cleanup_wrapper::WrapperConfig cleanup;
  std::string sam3_host;
  std::string sam3_checkpoint_dir;
  std::string matte_host;

  bool operator==(const WorkerConfig&) const = default;
};

// What one worker keeps alive from one task to the next, bound to one GPU when
// made with an index: one pipeline service, and with it its host children, as
// long as the tasks' configuration stays the same.
class ServiceCache {
 public:
  explicit ServiceCache(std::optional<int> gpu_index = std::nullopt);
  ~ServiceCache();
  ServiceCache(const ServiceCache&) = delete;
  ServiceCache& operator=(const ServiceCache&) = delete;

  // The GPU this cache's services run on; none for a session of one worker.
  const std::optional<int>& _gpu_index() const noexcept { return gpu_index_; }
  // The service for a task of this configuration: the one kept, or, when there
  // is none or it was made for another configuration, a new one (the old one
  // and its hosts closed first).
  service::VorlaneService& service_for(const WorkerConfig& config);
  // Lets go of what the cache holds, closing the service's hosts (after a
  // crashed task, and when the worker ends). Logged, so the farm log shows
  // each release.
  void teardown();

 private:
  std::optional<int> gpu_index_;
  std::unique_ptr<service::VorlaneService> service_;
  std::optional<WorkerConfig> config_;
};

// Writes a job's live progress {"current", "total", "stage"} to
// "task.progress.json" beside the task file, whole each time (under a
// temporary name, then renamed). Its first write removes the staging copies
// that an earlier run of the job, killed mid-write, left behind: a job folder
// belongs to one job at a time. Safe from several threads.
class FileProgressReporter {
 public:
  explicit FileProgressReporter(const std::filesystem::path& task_file);
  void report(long long current, long long total, const std::string& stage);
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void sweep_staging() const;

  std::filesystem::path path_;
  std::mutex mutex_;
  bool swept_ = false;  // mutex_
};

namespace detail {
// The worker configuration at `path`; the defaults when there is no path.
// FileNotFoundError / OSError when the file cannot be read; ValueError naming
// the file when it is no regular file or larger than a megabyte, and the file
// and the key when it is not a JSON object of the keys above with path texts
// (or null) as values.
WorkerConfig load_worker_config(const std::optional<std::filesystem::path>& path);

// Follows a job's context into its progress file while it lives: the bar's
// filled share in whole percent and the job's line, written whenever either
// changes. The line is the latest status until the bar counts another frame,
// then that frame ("frame 12/48"): a status is shown once, when it comes, and
// one about a single frame (the matting host's note on how the first frame's
// trimap was made) is not shown as the state of every later frame.
class ProgressBinding {
 public:
  ProgressBinding(progress_context::ProgressContext& ctx, FileProgressReporter& reporter, std::string stage);
  ~ProgressBinding();
  ProgressBinding(const ProgressBinding&) = delete;
  ProgressBinding& operator=(const ProgressBinding&) = delete;

 private:
  void on_status(const std::string& text);
  void on_bar(const progress_context::Bar& bar);
  void write(long long percent, std::string stage);  // mutex_ held

  progress_context::ProgressContext& ctx_;
  FileProgressReporter& reporter_;
  std::mutex mutex_;
  long long percent_ = 0;
  std::string stage_;
  std::optional<long long> frame_;         // the bar's frame count
  std::optional<long long> status_frame_;  // that count when the latest status came
};
}  // namespace detail

// Runs `task` on the calling thread with the worker's cache. A task that fails
// the way tasks fail comes back as a result with success false (cancelled when
// it was stopped); only a failure of the harness (a probe asked to raise)
// raises. A stop asked of `stop` (the worker's, as its session ends) stops the
// task as its cancel file does.
task_schema::TaskResult execute_task(const task_schema::FarmTask& task, const WorkerConfig& config,
                                     FileProgressReporter& reporter, ServiceCache& service_cache,
                                     std::stop_token stop = {});

}  // namespace twk::app::cli::farm_task
