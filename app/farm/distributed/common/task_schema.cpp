/*
 * Turns a task file into a checked FarmTask and a TaskResult into its JSON text. Loading checks
 * the fields shared by all task types first, then those of a pipeline task, and stops at the first
 * fault. The helpers get a "where" text naming the file, so their errors say which file and key
 * failed.
 */
#include "app/farm/distributed/common/task_schema.hpp"

#include "app/job_queue.hpp"
#include "backend/seg_session/seg_session.hpp"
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

std::string member_name(const Json& doc, const std::string& where) {
  const std::string name = required_text(doc, "job_type", where);
  // Called only for its throw on an unknown name; the task keeps the name as text.
  try {
    job_queue::job_type_named(name);
  } catch (const ValueError& e) {
    throw ValueError(where + ": \"job_type\" " + e.what());
  }
  return name;
}

// The session document the task names, checked by reading it as a session.
std::optional<Json> session_document(const Json& doc, const std::filesystem::path& task_file,
                                     const std::string& where) {
  const Json* value = json::find(doc, "session");
  if (value == nullptr || value->is_null()) return std::nullopt;
  Json session;
  std::string what = where + ": \"session\"";
  if (value->is_string()) {
    // An absolute path replaces the task file's folder here, as path joining does.
    const std::filesystem::path file = task_file.parent_path() / value->get<std::string>();
    what += " file " + text::repr(file.string());
    // Read and parse failures both become a ValueError that names the session file.
    try {
      session = json::parse(fs::read_file(file, TASK_FILE_LIMIT));
    } catch (const Error& e) {
      throw ValueError(what + " does not read: " + e.text());
    }
  } else if (value->is_object()) {
    session = *value;
  } else {
    throw ValueError(what + " must be a session document or the path of one");
  }
  // The parsed session is dropped: this only proves that the document loads, and the JSON itself
  // is returned unchanged.
  try {
    seg_session::SegSession::from_dict(session);
  } catch (const Error& e) {
    throw ValueError(what + " is no session document: " + e.text());
  }
  return session;
}

}  // namespace

FarmTask FarmTask::load(const std::filesystem::path& task_file) {
  const std::string where = "task file " + text::repr(task_file.string());
  // Read outside the try below, so a missing file keeps its own error type.
  const std::string text = fs::read_file(task_file, TASK_FILE_LIMIT);
  Json doc;
  try {
    doc = json::parse(text);
  } catch (const ValueError& e) {
    throw ValueError(where + " is not JSON: " + e.what());
  }
  if (!doc.is_object()) throw ValueError(where + " must hold a JSON object");
  FarmTask task;
  task.task_id = required_text(doc, "task_id", where);
  task.task_type = required_text(doc, "task_type", where);
  // An absent "params" leaves the default empty object, but a null one is refused, unlike a null
  // "session".
  if (const Json* params = json::find(doc, "params")) {
    if (!params->is_object()) throw ValueError(where + ": \"params\" must be an object");
    task.params = *params;
  }
  // Other types pass without a check of their name, their pipeline fields left empty.
  if (task.task_type == "pipeline") {
    task.job_type = member_name(doc, where);
    task.project_dir = required_text(doc, "project_dir", where);
    task.session = session_document(doc, task_file, where);
  }
  task.task_file = task_file;
  return task;
}

std::string TaskResult::to_json() const {
  // Every key is written each time; an unset optional becomes null, so a reader need not test for
  // missing keys.
  Json doc = Json::object();
  doc["task_id"] = task_id;
  doc["success"] = success;
  doc["cancelled"] = cancelled;
  doc["elapsed_sec"] = elapsed_sec;
  doc["error"] = error ? Json(*error) : Json(nullptr);
  doc["_edit_superseded"] = edit_superseded;
  doc["_track_rolled_back"] = track_rolled_back;
  doc["session"] = session ? *session : Json(nullptr);
  doc["track_runtime"] = track_runtime ? *track_runtime : Json(nullptr);
  return json::dumps(doc);
}

}  // namespace twk::app::distributed::common::task_schema
