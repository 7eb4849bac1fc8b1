// The Edge Light memory preflight: before a layer is matted, whether its
// windows fit the card, and a layer that does not fit lowered in place or the
// job stopped.

#include <algorithm>

#include "app/edge_light/names.hpp"
#include "app/memory_preflight.hpp"
#include "backend/matte_jobs/edge_light_run.hpp"
#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

using app::matting_service::ServerError;

// Asks the host about the layer's longest span at the size of its first crop window, so `crop`
// must not be empty. The candidate and its analysis stay untouched when the layer fits, and are
// rewritten together when it is lowered; the other outcomes throw.
void MattingPipelinesMixin::_preflight_edge_light_layer(ProgressContext& ctx, detail::EdgeLightCandidate& cand,
                                                        detail::EdgeLightAnalysis& rec,
                                                        const std::map<long long, app::crop_window::LetterboxCropWindow>& crop,
                                                        const Json& engine_params) {
  app::matting_service::MattingService& service = service_._get_matting_service();
  ctx.check_cancel();
  Json report;
  try {
    service.load(std::string(app::edge_light::ENGINE), detail::_load_reports(&ctx), engine_params);
    const app::crop_window::LetterboxCropWindow& window = crop.begin()->second;
    long long frames = 0;
    // Both ends of a span are included: 3 to 7 is 5 frames.
    for (const auto& [first, last] : rec.spans) frames = std::max(frames, last - first + 1);
    report = service.memory_preflight(window.width, window.height, frames);
    // Lowering gives up the kept frames, so the question is repeated for the whole range. This
    // second answer replaces the first, and an empty one means no lowering.
    if (!report.empty() && !rec.kept_disks.empty()) {
      report = service.memory_preflight(window.width, window.height, rec.last - rec.first + 1);
    }
  } catch (const ServerError& error) {
    // A stop can surface as a host error; checking first reports it as a cancellation.
    ctx.check_cancel();
    throw app::VorlaneError(std::string("Soft matte memory preflight failed: ") + error.what(),
                            std::current_exception());
  }
  ctx.check_cancel();
  if (report.empty()) return;

  app::memory_preflight::ask_lower(ctx, cand.layer->name, report);
  const Json* fitted = json::find(report, "fitted");
  if (fitted == nullptr || !values::truthy(*fitted)) throw app::JobCancelledError(ctx.clip_name(), 0);

  cand.lowered = true;
  Json lowered = cand.hash_params;
  // Must precede both hashes, which are computed from these parameters.
  lowered[std::string(detail::EDGE_LIGHT_LOWER_TO_FIT)] = true;
  cand.hash_params = lowered;
  cand.params_hash = detail::_edge_light_params_hash(cand.hash_params);
  cand.settings_hash = detail::_edge_light_settings_hash(cand.hash_params);
  // Frames made at full size do not mix with lowered ones, so the whole range is planned again.
  rec.spans = {{rec.first, rec.last}};
  rec.planned = rec.last - rec.first + 1;
  rec.kept_disks.clear();
  cand.kept_frame_fps = Json::object();
}

}  // namespace twk::matte_jobs
