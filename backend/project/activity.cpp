/*
 * Measures a project folder from the disk: when work last landed in it, which frame numbers its
 * clip covers, and how many assets its runs folders hold. The three measures share no state and
 * read the disk anew on each call. Activity looks at times one level deep, while the asset count
 * walks the runs folders recursively. An empty path gives each measure's empty result before the
 * disk is touched.
 */
#include <algorithm>

#include "app/dir_scan.hpp"
#include "app/win_safe_files.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::project {

namespace {

using app::win_safe_files::is_trash_name;

// Links followed; 0.0 when the time cannot be read.
double mtime(const stdfs::path& path) { return detail::mtime_or_zero(path); }

// Raises `newest` to the time of each entry directly in `folder`, without
// descending: a folder's own time follows only its direct children.
void scan_children(const stdfs::path& folder, double& newest) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, or a failed step, sets ec and ends the loop, so newest keeps
  // what was found so far.
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    newest = std::max(newest, mtime(it->path()));
  }
}

bool is_asset_file(const std::string& name) {
  if (name.starts_with('_') || is_trash_name(name)) return false;
  if (text::lower(name).find(".thumb") != std::string::npos) return false;  // cached previews
  const std::string ext = detail::extension_of(name);
  return std::find(detail::ASSET_EXTS.begin(), detail::ASSET_EXTS.end(), ext) !=
         detail::ASSET_EXTS.end();
}

// An "_exr" folder is one EXR sequence and is never entered, which keeps the
// count away from its frames; links to folders are not entered either.
int count_assets(const stdfs::path& folder) {
  int total = 0;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_ec;
    // is_directory follows links, so a linked "_exr" folder still counts as one sequence. The link
    // test below only stops the descent, where a link back to a parent folder could recurse
    // without end.
    if (it->is_directory(status_ec)) {
      if (is_trash_name(name)) continue;
      if (name.ends_with("_exr")) {
        ++total;
      } else if (!it->is_symlink(status_ec)) {
        total += count_assets(it->path());
      }
    } else if (is_asset_file(name)) {
      ++total;
    }
  }
  return total;
}

}  // namespace

double project_activity_time(const stdfs::path& project_dir) {
  if (project_dir.empty()) return 0.0;
  double newest = mtime(project_dir);
  // Zero doubles as the sign of a missing or unreadable folder, so nothing further is looked at.
  if (newest == 0.0) return 0.0;
  if (const std::optional<stdfs::path> file = project_file(project_dir)) {
    newest = std::max(newest, mtime(*file));
  }
  for (std::string_view runs : GENERATION_RUNS_DIRS) {
    const stdfs::path folder = project_dir / runs;
    if (!fs::is_dir(folder)) continue;
    newest = std::max(newest, mtime(folder));
    scan_children(folder, newest);
  }
  if (project_has_clip(project_dir)) scan_children(project_dir, newest);
  return newest;
}

std::optional<std::pair<long long, long long>> project_frame_range(const stdfs::path& project_dir) {
  if (project_dir.empty()) return std::nullopt;
  const std::optional<Json> block = read_clip_json(project_dir);
  if (!block) return std::nullopt;
  for (const std::string& sub : {clip_layout::frames_subdir(), clip_layout::proxy_subdir()}) {
    // The images on disk decide, not the stored last frame: 183 of them from start 1001 give 1001
    // to 1183. An empty frames folder falls through to the proxy.
    const int count = app::dir_scan::count_frames(project_dir / sub, detail::IMAGE_EXTS);
    if (count > 0) {
      const long long start = detail::start_frame_in(*block);
      return std::make_pair(start, start + count - 1);
    }
  }
  return std::nullopt;
}

int project_asset_count(const stdfs::path& project_dir) {
  if (project_dir.empty()) return 0;
  int total = 0;
  for (std::string_view runs : GENERATION_RUNS_DIRS) {
    const stdfs::path folder = project_dir / runs;
    if (fs::is_dir(folder)) total += count_assets(folder);
  }
  return total;
}

}  // namespace twk::project
