/*
 * Completes a layer's numbered masks by copying the closest existing one into each gap. The masks
 * found go into a map ordered by 0-based frame index; each index of the range then looks up its
 * nearest key, and the copy keeps the source's name with only the number rewritten.
 */
#include "app/cleanup_masks.hpp"

#include <cctype>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "app/frame_naming.hpp"
#include "app/void_mask_utils.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::cleanup_masks {

namespace {

// `name` with the digits that end its stem replaced by `disk`, padded to
// their width ("layer_3_001004.png", 1006 -> "layer_3_001006.png").
std::string renumbered(const stdfs::path& name, long long disk) {
  const std::string stem = name.stem().string();
  std::size_t digits = stem.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1])) != 0) --digits;
  std::string number = std::to_string(disk);
  const std::size_t width = stem.size() - digits;
  // Pads but never cuts: 7 at width 4 gives "0007", while 10000 at width 4 stays "10000".
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return stem.substr(0, digits) + number + name.extension().string();
}

// The mask of the frame nearest to `index`, the earlier one on a tie.
const stdfs::path& nearest(const std::map<long long, stdfs::path>& masks, long long index) {
  // Needs a non-empty map. With keys 1, 4 and 5, index 3 finds 4 after it and 1 before it; the
  // distances are 1 and 2, so 4 wins. An exact match has distance 0 and wins as well.
  const auto after = masks.lower_bound(index);
  if (after == masks.begin()) return after->second;
  const auto before = std::prev(after);
  if (after == masks.end() || index - before->first <= after->first - index) return before->second;
  return after->second;
}

}  // namespace

stdfs::path prepare_cleanup_masks(const stdfs::path& masks_dir, const stdfs::path& target_dir,
                                  const std::pair<long long, long long>& range, long long start_frame) {
  std::map<long long, stdfs::path> masks;
  for (const stdfs::path& file : void_mask_utils::_list_sorted_mask_frames(masks_dir)) {
    if (const std::optional<long long> disk = void_mask_utils::_mask_frame_index(file)) {
      // When two files give the same index, emplace keeps the first one listed.
      masks.emplace(frame_naming::to_array_index(*disk, start_frame), file);
    }
  }
  // Thrown before the folder is created, so a refused call leaves no empty target behind.
  if (masks.empty()) throw ValueError("no masks in " + masks_dir.string() + " to fill the missing frames from");
  std::error_code ec;
  stdfs::create_directories(target_dir, ec);
  if (ec) throw OSError("Could not create " + target_dir.string() + ": " + ec.message(), ec);
  for (long long index = range.first; index < range.second; ++index) {
    const stdfs::path& source = nearest(masks, index);
    const long long disk = frame_naming::to_disk_number(index, start_frame);
    fs::copy_file(source, target_dir / renumbered(source.filename(), disk));
  }
  return target_dir;
}

}  // namespace twk::app::cleanup_masks
