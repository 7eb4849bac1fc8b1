/*
 * Runs a single farm task and leaves its traces beside the task file. execute_task picks the
 * runner by task type; the probe logs its id, reports progress, waits and builds the result its
 * parameters ask for. Failure and cancellation come back as results, while an unknown type, an
 * unknown outcome or a requested raise leaves as an exception.
 */
#include "app/cli/farm_task.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace twk::app::cli::farm_task {
namespace {

std::shared_ptr<log::Logger> logger() { return log::get("cli.farm_task"); }

std::string gpu_label(const std::optional<int>& index) {
  // Tests whether an index is present, not its value, so GPU 0 is shown as "0".
  return index ? std::to_string(*index) : "none";
}

// Appends one line and flushes it; several probes may share a folder.
void append_line(const std::filesystem::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
  // Flushed before the check, so a write that fails only when the buffer empties is still reported
  // here.
  out.flush();
  if (!out) throw OSError("Cannot append to " + text::repr(file.string()));
}

// The probe: proves that a task reached a worker exactly once and ended the way
// its file asks, without any engine.
task_schema::TaskResult run_probe(const task_schema::FarmTask& task, FileProgressReporter& reporter) {
  const auto start = std::chrono::steady_clock::now();
  const double seconds = json::get_float(task.params, "seconds", 0.0);
  const std::string outcome = json::get_str(task.params, "outcome", "success");
  // Checked before anything is written, so a probe with a misspelt outcome adds no line to
  // runs.log.
  if (outcome != "success" && outcome != "failure" && outcome != "cancelled" &&
      outcome != "raise") {
    throw ValueError("probe outcome must be success, failure, cancelled or raise, not " +
                     text::repr(outcome));
  }
  // Logged before the wait and the raise, so a run that crashes still counts as one.
  append_line(task.task_file.parent_path() / "runs.log", task.task_id);
  reporter.report(0, 1, "probe");
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Leaves before the second report, so the progress file stays at 0 of 1.
  if (outcome == "raise") {
    throw RuntimeError(json::get_str(task.params, "error", "probe task raised"));
  }
  reporter.report(1, 1, "probe");
  task_schema::TaskResult result;
  result.task_id = task.task_id;
  // A cancelled probe has success false and cancelled true, with no error text set here; only
  // "failure" fills that in.
  result.success = outcome == "success";
  result.cancelled = outcome == "cancelled";
  if (outcome == "failure") result.error = "probe task failed as asked";
  result.elapsed_sec =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace

void no_crash_dialogs() {}

ServiceCache::ServiceCache(std::optional<int> gpu_index) : gpu_index_(gpu_index) {}

void ServiceCache::teardown() {
  logger()->info("service cache torn down (gpu={})", gpu_label(gpu_index_));
}

FileProgressReporter::FileProgressReporter(const std::filesystem::path& task_file)
    : path_(task_file.parent_path() / "task.progress.json") {}

void FileProgressReporter::report(long long current, long long total, const std::string& stage) {
  Json doc = Json::object();
  doc["current"] = current;
  doc["total"] = total;
  doc["stage"] = stage;
  fs::write_atomic(path_, json::dumps(doc));
}

namespace detail {

Json load_worker_config(const std::optional<std::filesystem::path>& path) {
  if (!path) return Json::object();
  const std::string where = "worker config " + text::repr(path->string());
  Json doc;
  try {
    // Only a ValueError is reworded to name the file; other read errors pass through as they are.
    doc = json::parse(fs::read_file(*path));
  } catch (const ValueError& e) {
    throw ValueError(where + " is not JSON: " + e.what());
  }
  // Valid JSON such as a list or a number is refused here, so callers can look up keys directly.
  if (!doc.is_object()) throw ValueError(where + " must hold a JSON object");
  return doc;
}

}  // namespace detail

task_schema::TaskResult execute_task(const task_schema::FarmTask& task, const Json& /*config*/,
                                FileProgressReporter& reporter, ServiceCache& /*service_cache*/) {
  if (task.task_type == "probe") return run_probe(task, reporter);
  throw ValueError("unknown farm task type " + text::repr(task.task_type));
}

}  // namespace twk::app::cli::farm_task
