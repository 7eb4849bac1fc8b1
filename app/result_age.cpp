/*
 * Compares modification times of pictures matched by disk number. Each folder is read once into a
 * map from number to time, the results first and then every given source, and the requested
 * numbers are then looked up in those maps without touching the disk again.
 */
#include "app/result_age.hpp"

#include "app/dir_scan.hpp"
#include "core/fs.hpp"

namespace twk::app::result_age {

namespace {

std::map<long long, std::int64_t> times_of(const std::filesystem::path& folder,
                                           std::span<const std::string_view> exts) {
  std::map<long long, std::int64_t> times;
  for (const auto& [disk, path] : dir_scan::frames_by_disk(folder, exts)) {
    // A picture whose time cannot be had is left out, so it counts as a missing result, or as a
    // source that makes nothing stale.
    if (const std::optional<std::int64_t> t = fs::mtime_ns(path)) times.emplace(disk, *t);
  }
  return times;
}

}  // namespace

std::vector<long long> stale_disks(const std::filesystem::path& result_dir,
                                   const std::vector<long long>& disks,
                                   const std::vector<std::optional<std::filesystem::path>>& sources) {
  const std::map<long long, std::int64_t> results = folder_times(result_dir);
  std::vector<std::map<long long, std::int64_t>> source_times;
  for (const auto& source : sources) {
    if (source) source_times.push_back(times_of(*source, dir_scan::FRAME_EXTS));
  }
  std::vector<long long> stale;
  for (const long long disk : disks) {
    const auto result = results.find(disk);
    bool is_stale = result == results.end();
    for (const auto& times : source_times) {
      // A missing result has to leave the loop here, because the comparison below dereferences
      // `result`, which would be end().
      if (is_stale) break;
      const auto made_from = times.find(disk);
      // Strictly older: a result at 100 is stale against a source at 150 but fresh against one at
      // 100.
      is_stale = made_from != times.end() && result->second < made_from->second;
    }
    if (is_stale) stale.push_back(disk);
  }
  return stale;
}

std::map<long long, std::int64_t> folder_times(const std::filesystem::path& folder) {
  return times_of(folder, dir_scan::ALPHA_FRAME_EXTS);
}

}  // namespace twk::app::result_age
