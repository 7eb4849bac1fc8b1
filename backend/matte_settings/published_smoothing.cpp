// The smoothing a layer was published with, from its review's report.

#include "app/clip/matte_review/paths.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

long long published_smoothing(const clip_status::ClipEntry& clip, const seg_session::Layer& layer) {
  const std::optional<std::filesystem::path> folder =
      app::matte_review::review_dir_for_layer(clip.root_path, layer.object_id);
  const std::optional<app::matte_review::ReviewReport> report =
      folder ? app::matte_review::load_report(*folder) : std::nullopt;
  if (!report || !report->target) return 0;
  return values::to_int(report->target->temporal_smoothing);
}

}  // namespace twk::matte_jobs
