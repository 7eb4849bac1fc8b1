// Stages after MEMatte: the smoothing window and the checks that stop R work.

#include <gtest/gtest.h>

#include <fstream>

#include "app/errors.hpp"
#include "app/layer_crop.hpp"
#include "app/trimap_brush_work.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/fs.hpp"

namespace twk::matte_jobs {
namespace {

using namespace detail;

TEST(StagesAfterMEMatte, FastFrameOnlyForATrueFastFrameParameter) {
  const std::string fast(app::trimap_brush_work::FAST_FRAME);
  struct Case {
    std::optional<Json> params;
    bool fast;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},   {Json(nullptr), false},   {Json::object(), false},
      {Json{{fast, false}}, false}, {Json{{fast, 0}}, false}, {Json{{fast, true}}, true},
      {Json{{fast, 1}}, true},
  };
  for (const Case& c : cases) {
    ProgressContext ctx;
    ctx.set_trimap_brush_params(c.params);
    EXPECT_EQ(_fast_frame(ctx), c.fast) << (c.params ? c.params->dump() : "absent");
  }
}

TEST(StagesAfterMEMatte, RCheckAsksTheBrushWorkWhenTheContextHasBrushParameters) {
  fs::TempDir dir;
  const stdfs::path cancel = dir.path() / "cancel";
  std::ofstream(cancel) << "stop";
  ProgressContext ctx({.clip_name = "shot"});
  const RCheck check = _r_check(ctx);
  check(1001);  // no brush parameters: the job's own stop, not raised
  ctx.set_trimap_brush_params(Json{{"cancel_file", cancel.string()}});
  EXPECT_THROW(check(1001), app::JobCancelledError);  // the brush's cancel file
  ctx.set_trimap_brush_params(Json::object());
  check(1001);
  ctx.set_trimap_brush_params(std::nullopt);
  ctx.cancel();
  EXPECT_THROW(check(1001), app::JobCancelledError);
}

}  // namespace
}  // namespace twk::matte_jobs
