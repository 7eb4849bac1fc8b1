// Stages after MEMatte: the smoothing window of a layer, and the checks that
// let R and smoothing stop.

#include "app/trimap_brush_work.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {

RCheck _r_check(ProgressContext& ctx) {
  return [&ctx](long long /*disk*/) {
    const std::optional<Json> params = ctx.trimap_brush_params();
    if (params && !params->is_null()) {
      app::trimap_brush_work::check_current(ctx, *params);
    } else {
      ctx.check_cancel();
    }
  };
}

bool _fast_frame(const ProgressContext& ctx) {
  const Json params = ctx.trimap_brush_params().value_or(Json::object());
  const Json* fast = params.is_object() ? json::find(params, app::trimap_brush_work::FAST_FRAME) : nullptr;
  return fast != nullptr && values::truthy(*fast);
}

}  // namespace twk::matte_jobs::detail
