// Running one claimed request and answering the farm side in its job folder:
// the result file, then the done marker it polls, then the claim's removal.

#include <exception>
#include <filesystem>
#include <string>

#include "app/cli/farm_task.hpp"
#include "app/distributed/common/task_schema.hpp"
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

std::string required_text(const Json& req, std::string_view key) {
  const auto it = req.find(key);
  if (it == req.end()) throw KeyError(key);
  if (!it->is_string()) throw TypeError("request key '" + std::string(key) + "' must be a text");
  return it->get<std::string>();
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
             const std::optional<std::string>& default_config) {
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
      farm_task::execute_task(task, config, reporter, cache);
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

}  // namespace

std::string error_text(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->text();
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return std::string("OSError: ") + e.what();
  }
  return std::string("RuntimeError: ") + e.what();
}

void process(const Json& req, farm_task::ServiceCache& cache,
             const std::optional<std::string>& default_config) {
  Job job;
  job.id = job_id_text(req);
  job.dir = fs::to_path(required_text(req, "job_dir"), "job_dir");
  job.task_file = required_text(req, "task_file");
  job.result_path = job.dir / task_schema::RESULT_NAME;
  job.done_path = job.dir / "server.done";
  int code = 1;
  logger()->info("job {}: claimed (task_file={})", job.id, job.task_file);

  std::exception_ptr escaped;
  try {
    try {
      code = run_task(job, req, cache, default_config);
    } catch (const std::exception& e) {
      logger()->error("job {} crashed in server harness\n{}", job.id, error_text(e));
      cache.teardown();
      try {
        fs::write_atomic(job.result_path, crash_result(job.id, error_text(e)));
      } catch (const std::exception& write_error) {
        logger()->error("failed to write crash result {}\n{}", job.result_path.string(),
                        error_text(write_error));
      }
      code = 1;
    }
  } catch (...) {
    escaped = std::current_exception();
  }

  try {
    fs::write_atomic(job.done_path, std::to_string(code));
    logger()->info("job {}: done marker written (code={})", job.id, code);
  } catch (const std::exception& e) {
    logger()->error("failed to write done marker {}\n{}", job.done_path.string(), error_text(e));
  }
  if (auto claimed = json::get_opt_str(req, "_claimed_path"); claimed && !claimed->empty()) {
    safe_unlink(*claimed);
  }
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace twk::farm_host::detail
