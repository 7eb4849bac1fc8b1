/*
 * Finds the folder that holds a layer's masks or an engine's result for it, and works out which
 * frames of a range have a mask. Folder choices rest on the disk numbers in PNG names, and a
 * layer's bound folder goes before its tracked one. The coverage part counts in array indexes from
 * zero over half-open ranges and turns them back into disk numbers only for the operator's
 * messages, so the same start frame must be passed to the inspection and to its message.
 */
#include "app/clip/layer_masks.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <system_error>

#include "app/continue_plan.hpp"
#include "app/frame_naming.hpp"
#include "app/layer_artifacts.hpp"
#include "app/void_mask_utils.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/text.hpp"

namespace twk::app::layer_masks {

namespace {

// Whether `folder` holds a PNG whose name carries a disk number at or past `start_frame`.
bool holds_masks_from(const std::filesystem::path& folder, long long start_frame) {
  // With error codes, a missing or unreadable folder reads as holding no masks instead of
  // throwing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::filesystem::path& path = it->path();
    if (text::lower(path.extension().string()) != ".png") continue;
    const std::optional<long long> frame = frame_naming::parse_disk_number(path.filename().string());
    if (frame && *frame >= start_frame) return true;
  }
  return false;
}

}  // namespace

bool layer_offers_masks(const std::filesystem::path& clip_root, long long layer_id,
                        long long start_frame) {
  return holds_masks_from(clip_layout::ClipLayout(clip_root).sam_layer_dir(layer_id), start_frame);
}

std::optional<std::filesystem::path> resolve_layer_mask_dir(
    const std::filesystem::path& clip_root, long long layer_id,
    const std::optional<std::filesystem::path>& own_masks_dir, long long start_frame) {
  // A bound folder holds the layer's own frames, whatever their numbers.
  if (own_masks_dir && holds_masks_from(*own_masks_dir, std::numeric_limits<long long>::min())) {
    return own_masks_dir;
  }
  // Only this fallback heeds start_frame: a tracked folder whose masks all lie before it does not
  // count.
  if (layer_offers_masks(clip_root, layer_id, start_frame)) {
    return clip_layout::ClipLayout(clip_root).sam_layer_dir(layer_id);
  }
  return std::nullopt;
}

std::array<double, 4> union_norm_bbox(const std::optional<std::array<double, 4>>& held,
                                      const std::array<double, 4>& box) {
  if (!held) return box;
  // The corner with the smaller values takes the minimum and the other the maximum: {0.2, 0.3,
  // 0.5, 0.6} with {0.1, 0.4, 0.7, 0.5} gives {0.1, 0.3, 0.7, 0.6}.
  return {std::min((*held)[0], box[0]), std::min((*held)[1], box[1]),
          std::max((*held)[2], box[2]), std::max((*held)[3], box[3])};
}

bool dir_has_mask_pngs(const std::filesystem::path& folder) {
  return holds_masks_from(folder, std::numeric_limits<long long>::min());
}

std::filesystem::path mask_age_dir(const std::filesystem::path& clip_root, long long layer_id,
                                   const std::optional<std::filesystem::path>& own_masks_dir) {
  // Prefers the bound folder as resolve_layer_mask_dir does, but always gives a path: the layer's
  // tracked folder is returned even when it holds nothing.
  if (own_masks_dir && dir_has_mask_pngs(*own_masks_dir)) return *own_masks_dir;
  return clip_layout::ClipLayout(clip_root).sam_layer_dir(layer_id);
}

std::optional<std::filesystem::path> owned_engine_result(const std::filesystem::path& clip_root,
                                                         std::string_view layer_uid,
                                                         long long layer_id,
                                                         std::string_view engine) {
  const std::filesystem::path folder = clip_root / clip_layout::alpha_layer_subdir(engine, layer_id);
  // The widest possible limits ask for alpha at any frame. A folder without one is no result,
  // whatever its stamp says.
  if (continue_plan::alpha_coverage(folder, 0, std::numeric_limits<long long>::min(),
                                    std::numeric_limits<long long>::max())
          .empty()) {
    return std::nullopt;
  }
  if (!layer_artifacts::artifact_identity_matches(folder, layer_uid, engine)) return std::nullopt;
  return folder;
}

std::optional<std::pair<long long, long long>> expected_clip_frame_range(
    const std::optional<std::pair<long long, long long>>& in_out_range, long long frame_count) {
  long long first = 0;
  long long end = frame_count;
  if (in_out_range) {
    first = std::max(0LL, in_out_range->first);
    // The OUT frame is included, hence the one added. IN 5 and OUT 9 give [5, 10), which a clip of
    // 8 frames cuts to [5, 8). A frame count of zero leaves the end uncut.
    end = in_out_range->second + 1;
    if (frame_count > 0) end = std::min(end, frame_count);
  }
  // IN past the clip's end, OUT before IN, or a clip without frames or marks all leave nothing to
  // cover.
  if (end <= first) return std::nullopt;
  return std::pair{first, end};
}

namespace {

// "1005-1007, 1020" for the disk numbers of sorted indexes, at most `runs`
// runs, then "and N more frame(s)".
std::string disk_runs(const std::vector<long long>& indices, long long start_frame, std::size_t runs) {
  std::string out;
  std::size_t shown = 0;
  std::size_t i = 0;
  // i stands at the start of a run and moves past its end, so shown counts runs and not frames.
  for (; i < indices.size() && shown < runs; ++shown) {
    std::size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(frame_naming::to_disk_number(indices[i], start_frame));
    if (j > i) out += "-" + std::to_string(frame_naming::to_disk_number(indices[j], start_frame));
    i = j + 1;
  }
  // What is left is counted in frames: indexes 0, 1, 2, 5, 6 with one run allowed show the first
  // three and then "and 2 more frame(s)".
  if (i < indices.size()) out += " and " + std::to_string(indices.size() - i) + " more frame(s)";
  return out;
}

}  // namespace

MaskCoverage inspect_mask_coverage(const std::filesystem::path& masks_dir,
                                   const std::pair<long long, long long>& range, long long start_frame) {
  // A set, so two files with the same number count as one frame. Files whose names give no number
  // are left out.
  std::set<long long> have;
  for (const std::filesystem::path& file : void_mask_utils::_list_sorted_mask_frames(masks_dir)) {
    if (const std::optional<long long> disk = void_mask_utils::_mask_frame_index(file)) {
      have.insert(frame_naming::to_array_index(*disk, start_frame));
    }
  }
  MaskCoverage coverage{.range = range};
  // Walks the range and not the files, so masks outside it add nothing to present. It also leaves
  // the missing indexes in rising order, which disk_runs needs to join them into runs.
  for (long long index = range.first; index < range.second; ++index) {
    if (have.contains(index)) {
      ++coverage.present;
    } else {
      coverage.missing.push_back(index);
    }
  }
  return coverage;
}

std::optional<std::string> incomplete_mask_coverage_message(const MaskCoverage& coverage,
                                                            long long layer_id, long long start_frame) {
  if (coverage.complete()) return std::nullopt;
  const long long wanted = coverage.range.second - coverage.range.first;
  return "Masks of layer " + std::to_string(layer_id) + " cover " + std::to_string(coverage.present) +
         " of " + std::to_string(wanted) + " frames; none for " + disk_runs(coverage.missing, start_frame, 5) +
         ". Track or paint the missing frames, turn on Fill missing masks, or set IN/OUT to a range "
         "that has them all.";
}

// The position returned is that of the index after the gap: {4, 5, 8} gives 2, so the jump runs
// from indices[1] to indices[2]. A repeated or falling index counts as a gap too. An empty list or
// a single index has none.
std::optional<std::size_t> first_gap(const std::vector<long long>& indices) {
  for (std::size_t pos = 1; pos < indices.size(); ++pos) {
    if (indices[pos] != indices[pos - 1] + 1) return pos;
  }
  return std::nullopt;
}

std::string mask_gap_message(std::string_view engine_label, long long layer_id, long long before,
                             long long after) {
  return std::string(engine_label) + ": masks for layer " + std::to_string(layer_id) + " jump from frame " +
         std::to_string(before) + " to " + std::to_string(after) +
         ". A cleanup covers one unbroken range -- track or paint the missing frames, or set IN/OUT to a "
         "range that has them all.";
}

}  // namespace twk::app::layer_masks
