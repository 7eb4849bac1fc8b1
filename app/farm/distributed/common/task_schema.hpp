#pragma once
// Stands for the application's farm task schema (distributed.common.task_schema):
// the task file a farm job carries and the result envelope it ends with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::distributed::common::task_schema {

// The result file in the job folder.
inline constexpr std::string_view RESULT_NAME = "task.result.json";
// A task file, or the session file it names, larger than this is refused
// unread: a session document holds records and prompts, never pixels.
inline constexpr std::uint64_t TASK_FILE_LIMIT = std::uint64_t{64} << 20;

// One task as its file describes it:
//   {"task_id", "task_type", "params"} for every type, and for a "pipeline"
//   task also "job_type" (a JobType member's name), "project_dir" (the clip's
//   project folder) and "session" (the segmentation session document, or the
//   path of its file, relative to the task file's folder; absent or null for
//   a job without a session).
struct FarmTask {
  std::string task_id;
  std::string task_type;
  Json params = Json::object();
  std::string job_type;
  std::string project_dir;
  // The session document; none for a job without a session.
  std::optional<Json> session;
  // The file it was read from; a task's own files sit beside it.
  std::filesystem::path task_file;

  // FileNotFoundError / OSError when the file cannot be read; ValueError naming
  // the file when it is no regular file or larger than TASK_FILE_LIMIT, and
  // the file and the key at fault otherwise: not JSON, not an object, no text
  // "task_id" or "task_type", "params" present and no object; for a pipeline
  // task no "job_type" naming a JobType member, no text "project_dir", or a
  // "session" that is neither a document nor the path of a readable one.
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
  // What the job dispatch told a pipeline task: its edit did not take effect;
  // a retrack's output was rolled back to the earlier track.
  bool edit_superseded = false;
  bool track_rolled_back = false;
  // The worker-side session document after the job, for the farm side to merge.
  std::optional<Json> session;
  // That session's track hand-off record, which the farm side merges with the
  // session so a remote track leaves the same resume state as a local one.
  std::optional<Json> track_runtime;

  // The result file's text: {"task_id", "success", "cancelled", "elapsed_sec",
  // "error", "_edit_superseded", "_track_rolled_back", "session",
  // "track_runtime"} on one line.
  std::string to_json() const;
};

}  // namespace twk::app::distributed::common::task_schema
