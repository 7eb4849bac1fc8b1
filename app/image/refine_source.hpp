#pragma once
// Stands for the application's refine-source module: where a layer's masks
// for matting come from when an independent keyer made them rather than the
// tracker, and whether such a layer is matted in crop windows.

#include <filesystem>
#include <optional>

namespace twk::app::refine_source {

// The folder an independent keyer writes a layer's masks into:
// "<root>/alpha/keyed/layer_<N>".
std::filesystem::path keyed_layer_dir(const std::filesystem::path& clip_root, long long layer_id);

// The layer's keyed mask folder when it holds mask pictures; none otherwise.
std::optional<std::filesystem::path> keyed_mask_dir(const std::filesystem::path& clip_root,
                                                    long long layer_id);

// Whether a layer is matted in crop windows: when layer cropping is on and its
// masks come from the tracker (a keyer's masks may cover the whole plate).
bool uses_layer_crop(bool independent_keyer);

}  // namespace twk::app::refine_source
