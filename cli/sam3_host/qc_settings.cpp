/*
 * Reads the per-user settings object and lists frame pictures, both giving an empty result where
 * the file or folder cannot be read. The listing tries the naming module's pattern first and falls
 * back to all PNG files only when nothing matched, so the two sets are not mixed.
 */
#include "cli/sam3_host/qc_settings.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/names.hpp"
#include "core/text.hpp"
#include "launcher/twk_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;

std::vector<stdfs::path> matching(const stdfs::path& folder, const std::string& pattern) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return found;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing with what was found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) found.push_back(it->path());
  }
  // Comparing lowered names puts B.png between a.png and c.png; a plain comparison would put it
  // first.
  std::stable_sort(found.begin(), found.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return text::lower(a.filename().string()) < text::lower(b.filename().string());
  });
  return found;
}

}  // namespace

Json _qc_experiment_mode() {
  const stdfs::path path = twk_paths::user_home_dir() / "sam3_qc_mode.json";
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Json::object();
    std::ostringstream text;
    text << file.rdbuf();
    Json settings = json::parse(text.str());
    return settings.is_object() ? settings : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::vector<stdfs::path> get_sorted_frames(const stdfs::path& input_dir) {
  std::vector<stdfs::path> frames = matching(input_dir, app::names::seq_glob(input_dir, "png"));
  if (!frames.empty()) return frames;
  return matching(input_dir, "*.png");
}

}  // namespace twk::sam3_host
