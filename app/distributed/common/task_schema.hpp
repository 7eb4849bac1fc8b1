#pragma once
// Stands for the application's farm task schema (distributed.common.task_schema):
// the task file a farm job carries and the result envelope it ends with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::distributed::common::task_schema {

// The result file in the job folder.
inline constexpr std::string_view RESULT_NAME = "task.result.json";

// One task as its file describes it: {"task_id", "task_type", "params"}.
struct FarmTask {
  std::string task_id;
  std::string task_type;
  Json params = Json::object();
  // The file it was read from; a task's own files sit beside it.
  std::filesystem::path task_file;

  // FileNotFoundError / OSError when the file cannot be read; ValueError naming
  // the file when it is not JSON, not an object, or lacks a text "task_id" or
  // "task_type", or when "params" is present and not an object.
  static FarmTask load(const std::filesystem::path& task_file);
};

// How a task ended.
struct TaskResult {
  std::string task_id;
  bool success = false;
  // Only meaningful when success is false: the task was stopped.
  bool cancelled = false;
  double elapsed_sec = 0.0;
  std::optional<std::string> error;

  // The result file's text: {"task_id", "success", "cancelled", "elapsed_sec",
  // "error"} on one line.
  std::string to_json() const;
};

}  // namespace twk::app::distributed::common::task_schema
