#pragma once
// Stands for the application's layer-mask module: where a layer's hard masks
// are, how old they are, the result an engine owns for a layer, the frames a
// clip is expected to have, how far a layer's masks cover them, and the union
// of two normalised boxes.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::app::layer_masks {

// Whether the layer's tracked mask folder under the clip root (the clip
// layout's SAM folder of the layer) holds a mask picture of a frame at or past
// `start_frame`, the clip's first disk frame.
bool layer_offers_masks(const std::filesystem::path& clip_root, long long layer_id,
                        long long start_frame);

// The smallest box holding both; the new box itself when nothing is held.
std::array<double, 4> union_norm_bbox(const std::optional<std::array<double, 4>>& held,
                                      const std::array<double, 4>& box);

// The folder of a layer's hard masks: its own bound folder (an imported or
// merged layer's) when that holds mask pictures, else its tracked folder in the
// clip's SAM folder when that holds a mask of a frame at or past `start_frame`;
// none when neither does.
std::optional<std::filesystem::path> resolve_layer_mask_dir(
    const std::filesystem::path& clip_root, long long layer_id,
    const std::optional<std::filesystem::path>& own_masks_dir, long long start_frame);

// Whether the folder holds a mask picture (a PNG whose name carries a frame
// number); false for a missing folder.
bool dir_has_mask_pngs(const std::filesystem::path& folder);

// The folder whose pictures' ages tell how old the layer's masks are: its own
// bound folder when that holds mask pictures, else its tracked folder in the
// clip's SAM folder (which may hold none yet).
std::filesystem::path mask_age_dir(const std::filesystem::path& clip_root, long long layer_id,
                                   const std::optional<std::filesystem::path>& own_masks_dir);

// The engine's result folder for the layer in the clip (the clip layout's
// alpha folder of the engine and layer) when it holds alpha frames and its
// stamp names this layer (`layer_uid`) and engine; none otherwise, so a
// deleted layer's leftovers under a reused number never count.
std::optional<std::filesystem::path> owned_engine_result(const std::filesystem::path& clip_root,
                                                         std::string_view layer_uid,
                                                         long long layer_id,
                                                         std::string_view engine);

// The 0-based frames (first, end) a clip is expected to have, end excluded:
// its in/out range (both points included) when it has one, else all of its
// `frame_count` frames, the range cut to `frame_count` when that is known
// (above 0); none when nothing is known or the range is empty.
std::optional<std::pair<long long, long long>> expected_clip_frame_range(
    const std::optional<std::pair<long long, long long>>& in_out_range, long long frame_count);

// Which frames of a range a mask folder covers.
struct MaskCoverage {
  std::pair<long long, long long> range;  // 0-based (first, end), end excluded
  long long present = 0;                  // frames of the range with a mask
  std::vector<long long> missing;         // 0-based indexes of the range without one

  bool complete() const { return missing.empty(); }
};

// The coverage of `range` (as expected_clip_frame_range gives it) by the mask
// pictures of `masks_dir`, whose names carry disk numbers counted from
// `start_frame`. A missing folder covers nothing.
MaskCoverage inspect_mask_coverage(const std::filesystem::path& masks_dir,
                                   const std::pair<long long, long long>& range, long long start_frame);

// The refusal for masks that leave frames of their range uncovered, naming
// the layer and the missing disk frames; none when the coverage is complete.
std::optional<std::string> incomplete_mask_coverage_message(const MaskCoverage& coverage,
                                                            long long layer_id, long long start_frame);

// The position (1 or more) in `indices` of the first index that does not
// follow the one before it by exactly one; none when the list has no gap.
std::optional<std::size_t> first_gap(const std::vector<long long>& indices);

// The refusal of a clean-up whose frames jump from disk frame `before` to
// `after`: a cleanup covers one unbroken range.
std::string mask_gap_message(std::string_view engine_label, long long layer_id, long long before,
                             long long after);

}  // namespace twk::app::layer_masks
