#pragma once
// Stands for the application's backend.cleanup_masks module: the complete set
// of masks a clean-up run reads when the layer's own masks leave frames out.

#include <filesystem>
#include <utility>

namespace twk::app::cleanup_masks {

namespace stdfs = std::filesystem;

// Writes one mask per frame of `range` (0-based (first, end), end excluded, as
// layer_masks::expected_clip_frame_range gives it) into `target_dir`: each
// frame's own mask from `masks_dir` where it has one, else a copy of the mask
// of the nearest frame that has one (the earlier on a tie), named with the
// frame's disk number. Each file appears whole (temporary name, then rename).
// Gives `target_dir`. ValueError when `masks_dir` holds no mask to fill from.
stdfs::path prepare_cleanup_masks(const stdfs::path& masks_dir, const stdfs::path& target_dir,
                                  const std::pair<long long, long long>& range, long long start_frame);

}  // namespace twk::app::cleanup_masks
