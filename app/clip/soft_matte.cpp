/*
 * Finds the review folder a layer's Soft is read from, then answers readiness and frame count from
 * the disk at each call, keeping no state.
 */
#include "app/clip/soft_matte.hpp"

#include "app/clip/matte_review/paths.hpp"
#include "app/dir_scan.hpp"
#include "backend/clip_layout/clip_layout.hpp"

namespace twk::app::soft_matte {

std::optional<Soft> source_of(const stdfs::path& root, long long object_id, const LayerRef& layer) {
  const std::optional<stdfs::path> review = matte_review::review_dir_for_layer(root, object_id, layer.alpha_dir);
  std::error_code ec;
  // With the error code, a folder that is missing or cannot be examined gives no Soft instead of
  // an exception.
  if (!review || !stdfs::is_directory(*review / clip_layout::REVIEW_FIX, ec)) return std::nullopt;
  return Soft{*review};
}

bool preview_ready(const Soft& soft) {
  std::error_code ec;
  return stdfs::is_regular_file(soft.review_dir / matte_review::SIDECAR_NAME, ec);
}

int frame_count(const Soft& soft) {
  return dir_scan::count_frames(soft.review_dir / clip_layout::REVIEW_FIX,
                                dir_scan::ALPHA_FRAME_EXTS);
}

}  // namespace twk::app::soft_matte
