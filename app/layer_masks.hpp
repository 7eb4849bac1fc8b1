#pragma once
// Stands for the application's layer-mask module: whether a clip folder holds
// mask frames of a layer, and the union of two normalised boxes.

#include <array>
#include <filesystem>
#include <optional>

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

}  // namespace twk::app::layer_masks
