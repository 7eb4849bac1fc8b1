#pragma once
// Stands for the application's backend.cleanup_masks module: the complete set
// of masks a clean-up run reads when the layer's own masks leave frames out.

#include <filesystem>
#include <utility>
#include <vector>

namespace twk::app::cleanup_masks {

namespace stdfs = std::filesystem;

// The folder of a complete mask set, and the disk numbers of the frames whose
// mask the fill made, in frame order.
struct PreparedMasks {
  stdfs::path folder;
  std::vector<long long> filled;
};

// Writes one mask per frame of `range` (0-based (first, end), end excluded, as
// layer_masks::expected_clip_frame_range gives it) into `target_dir`, named
// with the frame's disk number: each frame's own mask from `masks_dir` where it
// has one; else a mask made from the nearest masks on both sides, each carried
// to the frame along the object's motion (the displacement of the mask's
// centre between them, a constant velocity over the gap), united and grown by
// the motion's uncertainty (what the shape changes between the two beyond
// that displacement, and a share of the distance carried). A gap at the
// clip's start or end, or beside an empty mask, takes the one side it has,
// carried at the velocity of that side's two nearest masks. Mask pixels are
// those above 127. Each file appears whole (temporary name, then rename).
// ValueError when `masks_dir` holds no mask to fill from, or a mask that
// cannot be read, naming it.
PreparedMasks prepare_cleanup_masks(const stdfs::path& masks_dir, const stdfs::path& target_dir,
                                    const std::pair<long long, long long>& range, long long start_frame);

}  // namespace twk::app::cleanup_masks
