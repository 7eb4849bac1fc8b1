#pragma once
// Stands for the application's layer-mask module: where a layer's hard masks
// are, how old they are, the result an engine owns for a layer, the frames a
// clip is expected to have, and the union of two normalised boxes.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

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

}  // namespace twk::app::layer_masks
