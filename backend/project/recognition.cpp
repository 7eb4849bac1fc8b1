/*
 * Decides whether a folder is a project, what its clip is called and which project a path lies in,
 * going by the project file, the clip block and the generation run folders on disk.
 */
#include "backend/project/project.hpp"
#include "core/values.hpp"

namespace twk::project {

bool project_has_clip(const stdfs::path& project_dir) {
  return read_clip_json(project_dir).has_value();
}

std::string clip_name(const stdfs::path& clip_root) {
  if (const std::optional<Json> block = read_clip_json(clip_root)) {
    // A missing or falsy name, such as "" or 0, falls through to the folder's name; 42 becomes
    // "42".
    const Json* name = json::find(*block, "name");
    if (name != nullptr && values::truthy(*name)) return values::str(*name);
  }
  return detail::folder_name(clip_root);
}

bool looks_like_project(const stdfs::path& project_dir) {
  if (project_dir.empty()) return false;
  std::error_code ec;
  if (!stdfs::is_directory(project_dir, ec)) return false;
  if (project_file(project_dir)) return true;
  for (std::string_view runs : GENERATION_RUNS_DIRS) {
    if (stdfs::is_directory(project_dir / runs, ec)) return true;
  }
  return false;
}

std::optional<stdfs::path> find_enclosing_project_root(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path current = stdfs::absolute(path, ec);
  if (ec) return std::nullopt;
  current = current.lexically_normal();
  // Normalising "/p/a/b/.." leaves "/p/a/", and parent_path then only drops the slash. The root
  // has no relative path and is kept.
  if (current.has_relative_path() && !current.has_filename()) current = current.parent_path();
  if (stdfs::is_regular_file(current, ec)) current = current.parent_path();
  stdfs::path previous;
  // The root is its own parent, which ends the climb.
  while (!current.empty() && current != previous) {
    if (project_file(current)) return current;
    previous = current;
    current = current.parent_path();
  }
  return std::nullopt;
}

}  // namespace twk::project
