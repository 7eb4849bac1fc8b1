/*
 * Scans a single folder, without descending into it, for files with the caller's extensions. Both
 * functions walk the entries with error codes, compare the lower-cased extension with the given
 * list, and discard what they gathered if the walk itself fails, so a partial listing is never
 * returned. One gives a tally, the other a map in ascending number order; no state is kept between
 * calls.
 */
#include "app/dir_scan.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "app/frame_naming.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::app::dir_scan {

int count_frames(const std::filesystem::path& folder, std::span<const std::string_view> exts) {
  int count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which ends the loop: an entry whose status cannot be read is skipped and
    // the count goes on.
    std::error_code status_ec;
    if (!std::filesystem::is_regular_file(it->path(), status_ec)) continue;
    const std::string ext = text::lower(it->path().extension().string());
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) ++count;
  }
  return ec ? 0 : count;
}

std::map<long long, std::filesystem::path> frames_by_disk(const std::filesystem::path& folder,
                                                          std::span<const std::string_view> exts) {
  std::map<long long, std::filesystem::path> frames;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A picture still being written: core/fs's staging names, of the rule or
    // of the form pictures were staged under before it.
    if (name.starts_with('.') || fs::old_staged_target(name) || fs::is_staging_name(name)) {
      continue;
    }
    const std::string ext = text::lower(it->path().extension().string());
    if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
    std::error_code status_ec;
    if (!std::filesystem::is_regular_file(it->path(), status_ec)) continue;
    const std::optional<long long> disk = frame_naming::parse_disk_number(name);
    if (!disk) continue;
    const auto [at, added] = frames.try_emplace(*disk, it->path());
    // Directory order is unspecified, so the names decide: if x.png and x.exr both carry 7, x.exr
    // is kept whichever comes first.
    if (!added && it->path().filename() < at->second.filename()) at->second = it->path();
  }
  if (ec) return {};
  return frames;
}

}  // namespace twk::app::dir_scan
