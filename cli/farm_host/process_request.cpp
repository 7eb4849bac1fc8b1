// Running one claimed request and answering the farm side in its job folder:
// the result file, then the done marker it polls, then the claim's removal.

#include <exception>
#include <filesystem>
#include <string>

#include "app/farm/cli/farm_task.hpp"
#include "app/farm/distributed/common/task_schema.hpp"
#include "cli/farm_host/farm_host.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/values.hpp"

namespace twk::farm_host::detail {
namespace {

namespace stdfs = std::filesystem;
namespace farm_task = app::cli::farm_task;
namespace task_schema = app::distributed::common::task_schema;

// A path the request must carry: a non-empty text without a NUL byte, since
// anything else would name a place in the worker's own folder.
std::string required_path(const Json& req, std::string_view key) {
  const auto it = req.find(key);
  if (it == req.end()) throw KeyError(key);
  return values::path_param(*it, key);
}

std::string job_id_text(const Json& req) {
  const auto it = req.find("job_id");
  return it != req.end() && values::truthy(*it) ? values::str(*it) : std::string();
}

// {"task_id", "success": false, "error": "Kind: message"}, compact on one line
// with every non-ASCII character escaped, as the farm side parses it.
std::string crash_result(const std::string& job_id, const std::string& error) {
  Json doc = Json::object();
  doc["task_id"] = job_id;
  doc["success"] = false;
  doc["error"] = error;
  return json::dumps(doc);
}

struct Job {
  std::string id;
  stdfs::path dir;
  std::string task_file;
  stdfs::path result_path;
  stdfs::path done_path;
};

// Runs the task; the done marker's code. Only a failed write of the result is
// handled here; every other failure is the caller's crash.
int run_task(const Job& job, const Json& req, farm_task::ServiceCache& cache,
             const std::optional<std::string>& default_config, std::stop_token stop) {
  const task_schema::FarmTask task = task_schema::FarmTask::load(job.task_file);
  std::optional<std::string> config_path = json::get_opt_str(req, "config_file");
  if (!config_path || config_path->empty()) config_path = default_config;
  logger()->info("job {}: task loaded (type={} id={}, config={})", job.id, task.task_type,
                 task.task_id, config_path ? *config_path : "(none)");
  std::optional<stdfs::path> config_file;
  if (config_path) config_file = fs::to_path(*config_path, "config_file");
  const farm_task::WorkerConfig config = farm_task::detail::load_worker_config(config_file);
  farm_task::FileProgressReporter reporter(job.task_file);
  const task_schema::TaskResult result =
      farm_task::execute_task(task, config, reporter, cache, std::move(stop));
  logger()->info("job {}: execute_task finished (success={}, elapsed={:.1f}s)", job.id,
                 values::str(Json(result.success)), result.elapsed_sec);
  try {
    fs::write_atomic(job.result_path, result.to_json());
    logger()->info("job {}: result written to {}", job.id, job.result_path.string());
  } catch (const std::exception& e) {
    logger()->error("failed to write result {}\n{}", job.result_path.string(), error_text(e));
    // "0" tells the farm side a result is there to read; without one the job
    // cannot count as a success, whatever the task said.
    return 1;
  }
  if (result.success) return 0;
  return result.cancelled ? 2 : 1;
}

void write_crash_result(const Job& job, const std::string& error) {
  try {
    fs::write_atomic(job.result_path, crash_result(job.id, error));
  } catch (const std::exception& e) {
    logger()->error("failed to write crash result {}\n{}", job.result_path.string(), error_text(e));
  }
}

void write_done_marker(const Job& job, int code) {
  try {
    fs::write_atomic(job.done_path, std::to_string(code));
    logger()->info("job {}: done marker written (code={})", job.id, code);
  } catch (const std::exception& e) {
    logger()->error("failed to write done marker {}\n{}", job.done_path.string(), error_text(e));
  }
}

}  // namespace

std::string error_text(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->text();
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return std::string("OSError: ") + e.what();
  }
  return std::string("RuntimeError: ") + e.what();
}

void process(const Json& req, farm_task::ServiceCache& cache,
             const std::optional<std::string>& default_config, std::stop_token stop) {
  const std::optional<std::string> claim = json::get_opt_str(req, "_claimed_path");
  // The request is not run: it goes aside, so its id is free for one that can be.
  const auto put_aside = [&](const Error& e) {
    if (claim && !claim->empty()) set_aside(*claim, e.text());
  };
  Job job;
  job.id = job_id_text(req);
  try {
    job.dir = required_path(req, "job_dir");
  } catch (const Error& e) {
    put_aside(e);  // no folder to answer in
    return;
  }
  job.result_path = job.dir / task_schema::RESULT_NAME;
  job.done_path = job.dir / "server.done";
  try {
    job.task_file = required_path(req, "task_file");
  } catch (const Error& e) {
    write_crash_result(job, e.text());
    write_done_marker(job, 1);
    put_aside(e);
    return;
  }
  int code = 1;
  logger()->info("job {}: claimed (task_file={})", job.id, job.task_file);

  std::exception_ptr escaped;
  try {
    try {
      code = run_task(job, req, cache, default_config, std::move(stop));
    } catch (const std::exception& e) {
      logger()->error("job {} crashed in server harness\n{}", job.id, error_text(e));
      cache.teardown();
      write_crash_result(job, error_text(e));
      code = 1;
    }
  } catch (...) {
    escaped = std::current_exception();
  }

  write_done_marker(job, code);
  if (claim && !claim->empty()) release_claim(*claim);
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace twk::farm_host::detail
