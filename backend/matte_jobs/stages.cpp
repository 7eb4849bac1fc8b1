// Stages after MEMatte: the window a layer is smoothed in, how R follows, is
// carried onto or is remade behind new MEMatte frames, and the checks that let
// that work stop.

#include "app/image/matte_review/strands_mix_layer.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/progress_texts.hpp"
#include "app/trimap_brush_work.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {
namespace detail {

using app::matte_review::follow_r::FollowSettings;

std::optional<Box> _smoothing_window(const Layer& layer, std::pair<long long, long long> size) {
  // `size` is (height, width), but the crop windows take the width first, so the pair is handed
  // over swapped: {1080, 1920} goes in as 1920, 1080. `window_of` gets the pair in its own order.
  const auto windows = app::layer_crop::windows_for_layer(layer.crop_boxes, size.second, size.first);
  return app::temporal_smoothing::window_of(windows, size);
}

std::unique_ptr<FollowR> _follow_r_for(const ClipEntry& clip, const SegSession& /*session*/, const Layer& layer,
                                       std::string_view matte_mode, ProgressContext& ctx,
                                       const FollowOptions& options) {
  // The mode is copied out of its view so the follower can outlive the caller's text, while `ctx`
  // is kept as a bare pointer.
  return std::make_unique<FollowR>(clip.root_path, layer.object_id,
                                   FollowSettings{.matte_mode = std::string(matte_mode),
                                                  .ctx = &ctx,
                                                  .temporal_smoothing = options.temporal_smoothing,
                                                  .expected = options.expected});
}

void _finish_follow(FollowR& follower, const Layer& layer, ProgressContext& ctx, const Progress& progress) {
  // `refusal()` is read only after `begin()`, so one follower can refuse, then be passed in again
  // and run once its layer has a mix.
  follower.begin();
  // An empty refusal text counts as no refusal.
  if (follower.refusal() && !follower.refusal()->empty()) {
    logger()->info("R behind MEMatte: layer {} skipped: {}", layer.object_id, *follower.refusal());
    return;
  }
  ctx.status(app::progress_texts::strands_of(layer.name));
  follower.finish(progress);
}

long long _remake_r(const ClipEntry& clip, const Layer& layer, const std::vector<long long>& disks,
                    ProgressContext& ctx, const std::shared_ptr<app::edit_history::EditLease>& lease,
                    const Progress& progress) {
  if (disks.empty()) return 0;
  ctx.check_cancel();
  ctx.status(app::progress_texts::strands_of(layer.name));
  app::matte_review::strands_mix::OnFrame on_frame;
  // Without a `progress` the callback stays empty. With one, the lambda keeps its own running
  // count and ignores the disk number, so three disks report (1, 3), (2, 3), (3, 3).
  if (progress) {
    const auto total = static_cast<long long>(disks.size());
    on_frame = [progress, total, count = 0LL](long long /*disk*/) mutable { progress(++count, total); };
  }
  const RCheck check = _r_check(ctx);
  return app::matte_review::strands_mix::refresh_layer_r(clip.root_path, layer.object_id, disks, lease, check,
                                                         on_frame);
}

RCheck _r_check(ProgressContext& ctx) {
  return [&ctx](long long /*disk*/) {
    // The parameters are read at each call, not when the check is made, so one check follows brush
    // parameters that are set or cleared later.
    const std::optional<Json> params = ctx.trimap_brush_params();
    if (params && !params->is_null()) {
      app::trimap_brush_work::check_current(ctx, *params);
    } else {
      ctx.check_cancel();
    }
  };
}

bool _fast_frame(const ProgressContext& ctx) {
  // The local copy keeps `fast` pointing at live data until the return. Absent parameters become
  // an empty object, and a JSON null or any other non-object skips the lookup.
  const Json params = ctx.trimap_brush_params().value_or(Json::object());
  const Json* fast = params.is_object() ? json::find(params, app::trimap_brush_work::FAST_FRAME) : nullptr;
  return fast != nullptr && values::truthy(*fast);
}

std::unique_ptr<FollowR> _carry_r_for(const ClipEntry& clip, const SegSession& /*session*/, const Layer& layer,
                                      ProgressContext& ctx,
                                      const std::shared_ptr<app::edit_history::EditLease>& lease,
                                      const std::vector<long long>& disks,
                                      const std::optional<stdfs::path>& source_dir) {
  // These two tests come before the review is read, so a fast frame returns none even on a layer
  // whose review would throw.
  if (disks.empty() || _fast_frame(ctx)) return nullptr;
  // A smoothing value that cannot be parsed throws from here to the caller; only `_one_stage_tail`
  // turns that into 0.
  if (published_smoothing(clip, layer) != 0) return nullptr;
  std::optional<app::matte_review::strands_mix::LayerMix> mix =
      app::matte_review::strands_mix::layer_mix(clip.root_path, layer.object_id);
  if (!mix) return nullptr;
  // The mix found above is moved into the settings, and the check holds a reference to `ctx`, so
  // the context must outlive the follower.
  return std::make_unique<FollowR>(clip.root_path, layer.object_id,
                                   FollowSettings{.matte_mode = "continue",
                                                  .ctx = &ctx,
                                                  .carry = std::move(mix),
                                                  .only = disks,
                                                  .lease = lease,
                                                  .check = _r_check(ctx),
                                                  .source_dir = source_dir});
}

std::pair<long long, long long> _one_stage_tail(const ClipEntry& clip, const Layer& layer,
                                                const ProgressContext& ctx) {
  // A fast frame is planned without smoothing units even when the layer has a published smoothing,
  // and its review is not read.
  if (_fast_frame(ctx)) return {0, MEMATTE_R_UNITS};
  long long smoothing = 0;
  try {
    smoothing = published_smoothing(clip, layer);
  } catch (const std::exception&) {
    smoothing = 0;  // a damaged review never fails the planning of a run's progress
  }
  if (smoothing != 0) return {MEMATTE_SMOOTH_UNITS, MEMATTE_REMAKE_R_UNITS};
  return {0, MEMATTE_R_UNITS};
}

}  // namespace detail
}  // namespace twk::matte_jobs
