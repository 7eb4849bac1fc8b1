// The per-object MEMatte job: the per-object trimap run bound to MEMatte, with
// the run's options recorded beside each layer, and the clip's flow read-ahead
// dropped however the run ends.

#include <memory>

#include "app/twk_text.hpp"
#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_jobs/trimap_run.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

// Turns the caller's options into a trimap run bound to MEMatte and returns what
// _run_per_object_trimap returns: the number of layers with masks, or 0 when the run had nothing
// to publish. The clip's smoothing flow is dropped on the normal way out and on a failure alike.
long long MattingPipelinesMixin::run_per_object_mematte(ClipEntry& clip, SegSession& session,
                                                        const PerObjectMEMatteOptions& o) {
  std::unique_ptr<ProgressContext> own_ctx;
  // own_ctx is declared ahead of the try and next to ctx, so a context it comes to own lives as
  // long as the run and both flow drops.
  ProgressContext* ctx = app::progress_context::run_context(o.ctx, own_ctx,
                                                            {.clip_name = clip.name,
                                                             .pipeline_name = std::string(MEMATTE_LABEL),
                                                             .service = &service_._get_matting_service()});

  long long result = 0;
  try {
    // The engine name picks the alpha folder and the settings record, the label goes into
    // messages, and asset_attr must be a name that asset_field knows, or the run ends with a
    // ValueError before any work.
    detail::TrimapRunOptions run{
        .engine = "mematte",
        .label = app::twk_text::not_text(MEMATTE_LABEL),
        .engine_params = detail::_mematte_engine_params({.model_variant = o.model_variant,
                                                         .trimap_erode_px = o.trimap_erode_px,
                                                         .trimap_dilate_px = o.trimap_dilate_px,
                                                         .max_internal_size = o.max_internal_size,
                                                         .adaptive_trimap = o.adaptive_trimap}),
        .host_run = [this](const detail::HostRunCall& call) { return _mematte_on_host(call); },
        .asset_attr = "mematte_asset",
        .selected_layer_ids = o.selected_layer_ids,
        .matte_mode = o.matte_mode,
        .mask_preprocess = o.mask_preprocess,
        .highlight_rolloff = o.highlight_rolloff,
        .keep_trimap_base = values::truthy(o.trimap_keep_base),
        .local_margin = o.trimap_local_margin,
        .follow_r = values::truthy(o.follow_r),
        .temporal_smoothing = o.temporal_smoothing,
        .regenerate_only = o.regenerate_only};
    // The trimap run tests record_options for null before it records progress or settings, so a
    // run that keeps the trimap base leaves no recipe for a later continued run to match.
    if (!run.keep_trimap_base) {
      // The recipe joins the engine's own parameters with the mask preprocessing and the highlight
      // rolloff, which travel in the host request instead of engine_params.
      run.record_options = {{"model_variant", o.model_variant},
                            {"trimap_erode_px", o.trimap_erode_px},
                            {"trimap_dilate_px", o.trimap_dilate_px},
                            {"max_internal_size", o.max_internal_size},
                            {"adaptive_trimap", o.adaptive_trimap},
                            {"mask_preprocess", o.mask_preprocess},
                            {"highlight_rolloff", o.highlight_rolloff}};
    }
    result = _run_per_object_trimap(clip, session, *ctx, run);
  } catch (...) {
    // Dropped on this way out too; a failure of the drop replaces the run's own.
    const std::exception_ptr failure = std::current_exception();
    drop_smooth_flow(clip);
    std::rethrow_exception(failure);
  }
  // This drop stands outside the try: a failure here goes straight to the caller and does not lead
  // to a second drop in the handler.
  drop_smooth_flow(clip);
  return result;
}

}  // namespace twk::matte_jobs
