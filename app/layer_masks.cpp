#include "app/layer_masks.hpp"

#include <algorithm>
#include <system_error>

#include "app/frame_naming.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/text.hpp"

namespace twk::app::layer_masks {

bool layer_offers_masks(const std::filesystem::path& clip_root, long long layer_id,
                        long long start_frame) {
  const std::filesystem::path folder = clip_layout::ClipLayout(clip_root).sam_layer_dir(layer_id);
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

std::array<double, 4> union_norm_bbox(const std::optional<std::array<double, 4>>& held,
                                      const std::array<double, 4>& box) {
  if (!held) return box;
  return {std::min((*held)[0], box[0]), std::min((*held)[1], box[1]),
          std::max((*held)[2], box[2]), std::max((*held)[3], box[3])};
}

}  // namespace twk::app::layer_masks
