/*
 * Creates project folders, gives a project its video clip and compares source paths.
 * create_project checks the source, lets start_project make the folder and its project file, and
 * then calls add_video_clip. That writes the clip block last, after any copy, so a project whose
 * copy failed still counts as one without a clip. refuse_unless_free guards the step by throwing
 * when a clip or another source's unfinished import is already there. Path comparison works on
 * text and does not resolve links.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "backend/clip_layout/clip_layout.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::project {

namespace {

// Windows paths as text: "\" separators, a drive or a leading "\" makes them absolute.
std::string windows_normalized(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  const bool drive = path.size() >= 2 && path[1] == ':';
  const bool rooted = (drive && path.size() >= 3 && path[2] == '\\') ||
                      (!drive && !path.empty() && path[0] == '\\');
  if (!rooted) {
    // A relative path is placed below the working folder: with /work current, clips/a.mov becomes
    // \work\clips\a.mov.
    std::string cwd = stdfs::current_path().string();
    std::replace(cwd.begin(), cwd.end(), '/', '\\');
    path = cwd + "\\" + (drive ? path.substr(2) : path);
  }
  std::string prefix;
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[1] == ':') {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  } else if (rest.substr(0, 2) == "\\\\") {
    prefix = "\\";  // a share: "\\server\share" keeps both leading separators
  }
  std::vector<std::string> parts;
  // Empty parts and single dots vanish, and ".." removes the part before it but cannot climb above
  // the root: C:/a/./b/../c.mov gives C:\a\c.mov.
  for (const std::string& part : text::split(rest, "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // For a share, the separator added here is the second of the leading pair, the first being in
  // prefix; for a drive it follows the colon.
  return prefix + "\\" + text::join(parts, "\\");
}

}  // namespace

std::string detail::local_now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now.time_since_epoch() - std::chrono::seconds(seconds))
                          .count();
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  // The fraction is left out when it is zero and otherwise padded to six digits, so 250
  // microseconds give .000250. The text carries no UTC offset.
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    out += fraction;
  }
  return out;
}

std::string detail::normalized_path(std::string_view path, Os os) {
  if (os == Os::Windows) return windows_normalized(std::string(path));
  // lexically_normal keeps the slash at the end of /a/b/, which would make it differ from /a/b;
  // the loop below strips it but leaves a lone / in place.
  std::string normal = stdfs::absolute(stdfs::path(path)).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool same_source(std::string_view a, std::string_view b, Os os) {
  // An empty path names no file; the refusal names the argument.
  if (a.empty()) throw ValueError("a: empty path");
  if (b.empty()) throw ValueError("b: empty path");
  std::string left = detail::normalized_path(a, os);
  std::string right = detail::normalized_path(b, os);
  // Case is ignored for Windows paths only, so Shot.mov and shot.MOV match there and differ
  // elsewhere.
  if (os == Os::Windows) {
    left = text::lower(left);
    right = text::lower(right);
  }
  return left == right;
}

stdfs::path detail::start_project(const std::optional<stdfs::path>& dest_root,
                                  const std::optional<std::string>& display_name,
                                  std::string_view source_name) {
  // An empty destination counts as none given and falls back to projects_root.
  const stdfs::path root = dest_root && !dest_root->empty() ? *dest_root : projects_root();
  make_dirs(root);
  const ProjectPlace place = new_project_place(root, display_name, source_name);
  make_dirs(place.folder);
  Json doc = Json::object();
  doc["version"] = 2;
  doc["created"] = detail::local_now_iso();
  doc["display_name"] = place.display_name;
  // The document has no clip block yet, which is what lets add_video_clip accept the new project.
  write_project_json(place.folder, doc);
  return place.folder;
}

stdfs::path create_project(const stdfs::path& source_video_path,
                           const CreateProjectOptions& options) {
  // This comes before any folder is made, so a source refused here leaves no project behind.
  check_video_source(source_video_path);
  const stdfs::path project = detail::start_project(options.dest_root, options.display_name,
                                                    source_video_path.filename().string());
  add_video_clip(project, source_video_path, options.copy_source);
  return project;
}

stdfs::path add_video_clip(const stdfs::path& project_dir, const stdfs::path& video_path,
                           bool copy_source) {
  // This must come before the source folder is made or a movie copied, so that a refusal leaves
  // the project as it was.
  detail::refuse_unless_free(project_dir);
  const std::string filename = video_path.filename().string();
  const stdfs::path source_folder = project_dir / clip_layout::SOURCE;
  detail::make_dirs(source_folder);
  if (copy_source) {
    const stdfs::path target = source_folder / filename;
    std::error_code ec;
    // A file already there stands for the movie. The copy appears under its name
    // only when complete, so an interrupted one never does.
    if (!stdfs::exists(target, ec)) {
      fs::copy_file(video_path, target);
      logger()->info("Copied source video: {} -> {}", video_path.string(), target.string());
    }
  } else {
    logger()->info("Referencing source video in place: {}", video_path.string());
  }
  Json source = Json::object();
  source["original_path"] = detail::normalized_path(video_path.string());
  source["filename"] = filename;
  source["copied"] = copy_source;
  Json meta = Json::object();
  meta["name"] = sanitize_stem(filename);
  meta["source"] = std::move(source);
  write_clip_json(project_dir, meta);
  return project_dir;
}

void detail::refuse_unless_free(const stdfs::path& project_dir,
                                const std::optional<std::string>& source) {
  if (project_has_clip(project_dir)) {
    throw ValueError("project already holds its clip: " + project_dir.string());
  }
  const std::optional<std::string> left = unfinished_import(project_dir);
  // An unfinished import of the same source passes, so it can be taken up again; when no source is
  // given, any unfinished import is refused.
  if (left && (!source || !same_source(*left, *source))) {
    throw ValueError("project holds an unfinished import of " + *left + ": " +
                     project_dir.string());
  }
}

std::optional<std::string> unfinished_import(const stdfs::path& project_dir) {
  const std::optional<Json> doc = read_project_json(project_dir);
  if (!doc) return std::nullopt;
  const Json* left = json::find(*doc, IMPORTING_KEY);
  // A null or an empty text under the key counts as no unfinished import.
  if (left == nullptr || !values::truthy(*left)) return std::nullopt;
  return values::str(*left);
}

void forget_unfinished_import(const stdfs::path& project_dir) {
  detail::edit_project_file(project_dir, [](Json& doc) { doc.erase(std::string(IMPORTING_KEY)); });
}

}  // namespace twk::project
