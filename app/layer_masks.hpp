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

}  // namespace twk::app::layer_masks
