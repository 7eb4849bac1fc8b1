#include <algorithm>
#include <memory>

#include "app/json_state.hpp"
#include "backend/project/project.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::project {

namespace json_state = app::json_state;

namespace {

// An empty path would be the working folder; the refusal names the argument.
void refuse_empty(const stdfs::path& project_dir) {
  if (project_dir.empty()) throw ValueError("project_dir: empty path");
}

bool ends_with_ext(const std::string& name) {
  const std::string lowered = text::lower(name);
  return lowered.size() >= PROJECT_FILE_EXT.size() &&
         lowered.compare(lowered.size() - PROJECT_FILE_EXT.size(), PROJECT_FILE_EXT.size(),
                         PROJECT_FILE_EXT) == 0;
}

// Lookups, edits and renames of one project's file take turns: a lookup that
// overlapped a rename could list neither name and start a second project file.
// The turn is a lock of its own in the service folder, which it makes (never
// the project folder: FileNotFoundError when that is gone).
class Turn {
 public:
  explicit Turn(const stdfs::path& project_dir) : lock_(lock_name(project_dir)) {}

  // A lookup's turn, taken wherever the writers take theirs (the project's
  // service folder exists), so it never lists the folder halfway through a
  // rename. None for a folder without one, which has had no writer, or one
  // whose lock cannot be made (read-only media), which has none that runs now.
  static std::unique_ptr<Turn> for_reading(const stdfs::path& project_dir) {
    std::error_code ec;
    if (!stdfs::is_directory(twk_paths::service_dir(project_dir, /*create=*/false), ec)) return nullptr;
    try {
      return std::make_unique<Turn>(project_dir);
    } catch (const OSError&) {
      return nullptr;
    }
  }

 private:
  static stdfs::path lock_name(const stdfs::path& project_dir) {
    twk_paths::service_dir(project_dir);
    return project_dir / "project-file";
  }
  json_state::Lock lock_;
};

std::optional<stdfs::path> listed_project_file(const stdfs::path& project_dir) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  stdfs::directory_iterator it(project_dir, ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (ends_with_ext(it->path().filename().string()) &&
        stdfs::is_regular_file(it->path(), status_ec)) {
      found.push_back(it->path());
    }
  }
  if (ec || found.empty()) return std::nullopt;
  if (found.size() == 1) return found.front();
  std::stable_sort(found.begin(), found.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return detail::mtime_or_zero(a) > detail::mtime_or_zero(b);
  });
  logger()->warn("project {} holds {} project files; reading {}", project_dir.string(),
                 found.size(), found.front().filename().string());
  return found.front();
}

// The existing project file, else the name of a new one; taken within a Turn.
stdfs::path file_to_write(const stdfs::path& project_dir,
                          const std::optional<std::string>& display_name) {
  if (std::optional<stdfs::path> existing = listed_project_file(project_dir)) return *existing;
  const bool named = display_name && !display_name->empty();
  return project_dir / project_file_name(named ? *display_name : detail::folder_name(project_dir));
}

}  // namespace

std::string project_file_name(const std::optional<std::string>& display_name) {
  std::string stem = name_stem(display_name.value_or(""), detail::STEM_MAX);
  if (stem.empty()) stem = "project";
  const std::string upper = text::upper(stem);
  if (std::find(detail::WINDOWS_DEVICES.begin(), detail::WINDOWS_DEVICES.end(), upper) !=
      detail::WINDOWS_DEVICES.end()) {
    stem += "_";
  }
  return stem + std::string(PROJECT_FILE_EXT);
}

std::optional<stdfs::path> project_file(const stdfs::path& project_dir) {
  const std::unique_ptr<Turn> turn = Turn::for_reading(project_dir);
  return listed_project_file(project_dir);
}

double detail::mtime_or_zero(const stdfs::path& path) {
  const std::optional<std::int64_t> ns = fs::mtime_ns(path);
  return ns ? static_cast<double>(*ns) / 1e9 : 0.0;
}

std::string detail::folder_name(const stdfs::path& folder) {
  std::string normal = folder.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return stdfs::path(normal).filename().string();
}

stdfs::path detail::edit_project_file(const stdfs::path& project_dir,
                                      const std::function<void(Json& doc)>& change,
                                      const std::optional<std::string>& display_name) {
  const Turn turn(project_dir);
  const stdfs::path path = file_to_write(project_dir, display_name);
  json_state::edit(path, change);
  return path;
}

void write_project_json(const stdfs::path& project_dir, const Json& doc) {
  refuse_empty(project_dir);
  std::optional<std::string> display_name;
  if (const Json* name = json::find(doc, "display_name"); name && name->is_string()) {
    display_name = name->get<std::string>();
  }
  const Turn turn(project_dir);
  json_state::write(file_to_write(project_dir, display_name), doc);
}

void set_project_name(const stdfs::path& project_dir, const std::string& name) {
  refuse_empty(project_dir);
  const Turn turn(project_dir);
  const stdfs::path path = file_to_write(project_dir, name);
  json_state::edit(path, [&](Json& doc) { doc["display_name"] = name; });
  const stdfs::path target = project_dir / project_file_name(name);
  if (path.string() == target.string()) return;
  try {
    json_state::rename(path, target);
  } catch (const OSError& e) {
    logger()->warn("project file {} kept its name: {}", path.string(), e.what());
    return;
  }
  // The old name's lock is nobody's now: the project file is locked only within
  // a turn, which this rename holds, so nobody waits on it.
  std::error_code ec;
  stdfs::remove(json_state::lock_path(path), ec);
}

std::optional<Json> detail::read_json_or_none(const stdfs::path& path, std::string_view what) {
  try {
    return json_state::read(path);
  } catch (const json_state::UnreadableJSON& e) {
    logger()->warn("Failed to read {} at {}: {}", what, path.string(), e.what());
    return std::nullopt;
  }
}

std::optional<Json> read_project_json(const stdfs::path& project_dir) {
  const std::unique_ptr<Turn> turn = Turn::for_reading(project_dir);
  const std::optional<stdfs::path> path = listed_project_file(project_dir);
  if (!path) return std::nullopt;
  std::optional<Json> doc = detail::read_json_or_none(*path, "project file");
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace twk::project
