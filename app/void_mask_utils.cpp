/*
 * Lists a folder's regular files, filters them by extension and, for masks, by the number in their
 * name, then sorts what is left into frame order. Both listings share the same folder reader and
 * the same sort and differ only in what they let through. The range is tested on array indexes,
 * while the sort uses the disk numbers themselves.
 */
#include "app/void_mask_utils.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <tuple>

#include "app/frame_naming.hpp"

namespace twk::app::void_mask_utils {
namespace {

namespace stdfs = std::filesystem;

std::string lower_extension(const stdfs::path& path) {
  std::string ext = path.extension().string();
  // std::tolower is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::vector<stdfs::path> regular_files(const stdfs::path& folder) {
  std::vector<stdfs::path> files;
  std::error_code error;
  // A missing folder sets the error code instead of throwing, so the loop never runs and the list
  // stays empty.
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  return files;
}

// Numbered frames by number (then name), unnumbered ones after them by name.
void sort_in_frame_order(std::vector<stdfs::path>& files) {
  const auto key = [](const stdfs::path& path) {
    const std::optional<long long> number = frame_naming::parse_disk_number(path.filename().string());
    // false sorts before true, so numbered files lead. The number puts frame 2 before frame 10
    // whatever the padding, and the name settles equal numbers.
    return std::tuple(!number.has_value(), number.value_or(0), path.filename().string());
  };
  std::sort(files.begin(), files.end(),
            [&key](const stdfs::path& a, const stdfs::path& b) { return key(a) < key(b); });
}

}  // namespace

std::vector<stdfs::path> _list_sorted_mask_frames(const stdfs::path& masks_dir,
                                                  std::optional<std::pair<long long, long long>> frame_range,
                                                  long long start_frame) {
  std::vector<stdfs::path> frames;
  for (const stdfs::path& file : regular_files(masks_dir)) {
    if (lower_extension(file) != ".png") continue;
    const std::optional<long long> disk = _mask_frame_index(file);
    if (!disk) continue;
    const long long index = frame_naming::to_array_index(*disk, start_frame);
    // Both ends of the range count: with start_frame 1001, disk number 1002 is index 1 and passes
    // the range (1, 9).
    if (frame_range && (index < frame_range->first || index > frame_range->second)) continue;
    frames.push_back(file);
  }
  sort_in_frame_order(frames);
  return frames;
}

std::optional<long long> _mask_frame_index(const stdfs::path& path) {
  return frame_naming::parse_disk_number(path.filename().string());
}

std::vector<stdfs::path> _list_sorted_frames(const stdfs::path& folder) {
  static constexpr std::array<std::string_view, 6> EXTS = {".png", ".jpg", ".jpeg", ".exr", ".tif", ".tiff"};
  std::vector<stdfs::path> frames;
  for (const stdfs::path& file : regular_files(folder)) {
    if (std::find(EXTS.begin(), EXTS.end(), lower_extension(file)) != EXTS.end()) frames.push_back(file);
  }
  sort_in_frame_order(frames);
  return frames;
}

std::vector<stdfs::path> result_frames(const stdfs::path& folder) { return _list_sorted_frames(folder); }

}  // namespace twk::app::void_mask_utils
