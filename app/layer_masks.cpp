/*
 * Decides which folder on disk stands for a layer's masks or for an engine's result, and computes
 * frame ranges and box unions. The mask lookups share one scan, holds_masks_from, and differ in
 * the lowest frame number they accept. Nothing is cached or written here, so each answer reflects
 * the disk at the time of the call.
 */
#include "app/layer_masks.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "app/continue_plan.hpp"
#include "app/frame_naming.hpp"
#include "app/layer_artifacts.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/text.hpp"

namespace twk::app::layer_masks {

namespace {

// Whether `folder` holds a PNG whose name carries a disk number at or past `start_frame`.
bool holds_masks_from(const std::filesystem::path& folder, long long start_frame) {
  std::error_code ec;
  // A missing folder sets ec, so the body never runs and the answer is false instead of an
  // exception.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // An entry whose type cannot be read sets ec here, but the increment that follows clears it on
    // success. The loop condition therefore sees only listing errors, and one bad entry does not
    // end the scan.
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
  // Tracked masks numbered below start_frame do not count: with a start of 1002, a folder holding
  // only frame 1001 gives none.
  if (layer_offers_masks(clip_root, layer_id, start_frame)) {
    return clip_layout::ClipLayout(clip_root).sam_layer_dir(layer_id);
  }
  return std::nullopt;
}

std::array<double, 4> union_norm_bbox(const std::optional<std::array<double, 4>>& held,
                                      const std::array<double, 4>& box) {
  if (!held) return box;
  // The first two values take the minimum and the last two the maximum: {0.1, 0.2, 0.5, 0.6} with
  // {0.3, 0.1, 0.4, 0.9} gives {0.1, 0.1, 0.5, 0.9}.
  return {std::min((*held)[0], box[0]), std::min((*held)[1], box[1]),
          std::max((*held)[2], box[2]), std::max((*held)[3], box[3])};
}

bool dir_has_mask_pngs(const std::filesystem::path& folder) {
  return holds_masks_from(folder, std::numeric_limits<long long>::min());
}

std::filesystem::path mask_age_dir(const std::filesystem::path& clip_root, long long layer_id,
                                   const std::optional<std::filesystem::path>& own_masks_dir) {
  if (own_masks_dir && dir_has_mask_pngs(*own_masks_dir)) return *own_masks_dir;
  // Returned without looking at the disk, so the caller must cope with a folder that does not
  // exist.
  return clip_layout::ClipLayout(clip_root).sam_layer_dir(layer_id);
}

std::optional<std::filesystem::path> owned_engine_result(const std::filesystem::path& clip_root,
                                                         std::string_view layer_uid,
                                                         long long layer_id,
                                                         std::string_view engine) {
  const std::filesystem::path folder = clip_root / clip_layout::alpha_layer_subdir(engine, layer_id);
  if (continue_plan::alpha_coverage(folder, 0, std::numeric_limits<long long>::min(),
                                    std::numeric_limits<long long>::max())
          .empty()) {
    return std::nullopt;
  }
  // Frames alone are not enough: an unstamped folder is refused as well as one stamped for another
  // layer.
  if (!layer_artifacts::artifact_identity_matches(folder, layer_uid, engine)) return std::nullopt;
  return folder;
}

std::optional<std::pair<long long, long long>> expected_clip_frame_range(
    const std::optional<std::pair<long long, long long>>& in_out_range, long long frame_count) {
  long long first = 0;
  long long end = frame_count;
  if (in_out_range) {
    first = std::max(0LL, in_out_range->first);
    // The out point is included but the returned end is not, so 2 to 5 gives an end of 6.
    end = in_out_range->second + 1;
    if (frame_count > 0) end = std::min(end, frame_count);
  }
  // A range wholly past the clip ends here: 12 to 15 with 10 frames has its end cut from 16 to 10,
  // which is below 12.
  if (end <= first) return std::nullopt;
  return std::pair{first, end};
}

}  // namespace twk::app::layer_masks
