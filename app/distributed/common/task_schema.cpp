/*
 * Turns a job's task file into a checked FarmTask, and a TaskResult into JSON text. Loading reads,
 * parses and then checks the members in a fixed order, so a file with several faults is reported
 * for the first one met. Writing the result text to disk is left to the caller.
 */
#include "app/distributed/common/task_schema.hpp"

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::app::distributed::common::task_schema {
namespace {

std::string required_text(const Json& doc, std::string_view key, const std::string& where) {
  const Json* value = json::find(doc, key);
  if (value == nullptr || !value->is_string()) {
    throw ValueError(where + " needs a text \"" + std::string(key) + "\"");
  }
  return value->get<std::string>();
}

}  // namespace

FarmTask FarmTask::load(const std::filesystem::path& task_file) {
  const std::string where = "task file " + text::repr(task_file.string());
  Json doc;
  try {
    doc = json::parse(fs::read_file(task_file));
  } catch (const ValueError& e) {
    // Only ValueError is rethrown with the file's path; a failed read keeps its own error type.
    throw ValueError(where + " is not JSON: " + e.what());
  }
  if (!doc.is_object()) throw ValueError(where + " must hold a JSON object");
  FarmTask task;
  task.task_id = required_text(doc, "task_id", where);
  task.task_type = required_text(doc, "task_type", where);
  if (const Json* params = json::find(doc, "params")) {
    if (!params->is_object()) throw ValueError(where + ": \"params\" must be an object");
    task.params = *params;
  }
  task.task_file = task_file;
  return task;
}

std::string TaskResult::to_json() const {
  Json doc = Json::object();
  doc["task_id"] = task_id;
  doc["success"] = success;
  doc["cancelled"] = cancelled;
  doc["elapsed_sec"] = elapsed_sec;
  // An absent error is written as null, so the key is there for successful tasks too.
  doc["error"] = error ? Json(*error) : Json(nullptr);
  return json::dumps(doc);
}

}  // namespace twk::app::distributed::common::task_schema
