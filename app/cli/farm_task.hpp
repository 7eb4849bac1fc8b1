#pragma once
// Stands for the application's farm task module (cli.farm_task): what the farm
// worker calls to run one task on a worker's service cache. It holds one task
// type so far, "probe", which exercises the worker end to end: it appends its
// task id as one line to "runs.log" beside its task file, waits "seconds", and
// ends as "outcome" says ("success", "failure", "cancelled", or "raise" for a
// crash with the text "error").

#include <filesystem>
#include <optional>
#include <string>

#include "app/distributed/common/task_schema.hpp"
#include "core/json.hpp"

namespace twk::app::cli::farm_task {

namespace task_schema = distributed::common::task_schema;

// The application switches off the crash dialogs a failing process would show
// and wait on; this platform shows none, so there is nothing to switch off.
void no_crash_dialogs();

// What one worker keeps alive from one task to the next, bound to one GPU when
// made with an index.
class ServiceCache {
 public:
  explicit ServiceCache(std::optional<int> gpu_index = std::nullopt);

  // The GPU this cache's services run on; none for a session of one worker.
  const std::optional<int>& _gpu_index() const noexcept { return gpu_index_; }
  // Lets go of what the cache holds (after a crashed task, and when the
  // worker ends). Logged, so the farm log shows each release.
  void teardown();

 private:
  std::optional<int> gpu_index_;
};

// Writes a job's live progress {"current", "total", "stage"} to
// "task.progress.json" beside the task file, whole each time.
class FileProgressReporter {
 public:
  explicit FileProgressReporter(const std::filesystem::path& task_file);
  void report(long long current, long long total, const std::string& stage);
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

namespace detail {
// The worker configuration at `path`: a JSON object; an empty one when there is
// no path. FileNotFoundError / OSError / ValueError naming the file otherwise.
Json load_worker_config(const std::optional<std::filesystem::path>& path);
}  // namespace detail

// Runs `task` on the calling thread with the worker's cache. A task that fails
// the way tasks fail comes back as a result with success false; a failure of
// the harness (an unknown task type, a probe asked to raise) raises.
task_schema::TaskResult execute_task(const task_schema::FarmTask& task, const Json& config,
                                     FileProgressReporter& reporter, ServiceCache& service_cache);

}  // namespace twk::app::cli::farm_task
