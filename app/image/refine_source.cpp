/*
 * Works out where an independent keyer's masks for a layer lie and whether they are there yet, and
 * combines the mask source with the layer-crop switch.
 */
#include "app/image/refine_source.hpp"

#include <array>
#include <string_view>

#include "app/dir_scan.hpp"
#include "app/image/layer_crop.hpp"
#include "backend/clip_layout/clip_layout.hpp"

namespace twk::app::refine_source {

namespace {

constexpr std::array<std::string_view, 1> MASK_EXTS{".png"};

}  // namespace

std::filesystem::path keyed_layer_dir(const std::filesystem::path& clip_root, long long layer_id) {
  return clip_root / clip_layout::alpha_layer_subdir("keyed", layer_id);
}

std::optional<std::filesystem::path> keyed_mask_dir(const std::filesystem::path& clip_root,
                                                    long long layer_id) {
  std::filesystem::path folder = keyed_layer_dir(clip_root, layer_id);
  // A folder without a single PNG frame counts as no folder, so a path that is returned had masks
  // at the time of the look.
  if (dir_scan::frames_by_disk(folder, MASK_EXTS).empty()) return std::nullopt;
  return folder;
}

bool uses_layer_crop(bool independent_keyer) { return !independent_keyer && layer_crop::enabled(); }

}  // namespace twk::app::refine_source
