// The cleanup run record ("params.json"): which clip and layer a finished run
// cleaned, its version, its delivery, its prompt and settings, which pass's
// frames it delivered and how long it took.

#include <cmath>

#include "app/cleanup/cleanup_takes_made_from.hpp"
#include "app/layer_artifacts.hpp"
#include "backend/inpaint_jobs/cleanup_run.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

constexpr std::string_view ARTIFACT_ENGINE = "cleanup.void";

// The crop's scale against the sample and the difference of their aspects;
// both null without a crop and a sample.
std::pair<Json, Json> crop_scale(const RunPlan& plan) {
  if (!plan.sample_wh_for_crop || !plan.crop_box) return {nullptr, nullptr};
  const auto [sw, sh] = *plan.sample_wh_for_crop;
  const double cw = static_cast<double>((*plan.crop_box)[2]);
  const double ch = static_cast<double>((*plan.crop_box)[3]);
  if (sw <= 0 || sh <= 0 || ch <= 0) return {nullptr, nullptr};
  const Json scale = {{"x", cw / static_cast<double>(sw)}, {"y", ch / static_cast<double>(sh)}};
  return {scale, std::fabs(cw / ch - static_cast<double>(sw) / static_cast<double>(sh))};
}

Json params_entry(const RunPlan& plan) {
  const CleanupArgs& args = plan.args;
  const auto [scale, aspect_delta] = crop_scale(plan);
  const std::vector<Rect>& rects = plan.rects.effect_rects_static;
  return {{"input", json::or_null(plan.clip.model_input)},
          {"dilate_px", args.dilate_px},
          {"fps", *args.fps},
          {"gpu_memory_mode", args.gpu_memory_mode},
          {"sample_size", args.sample_size},
          {"sample_size_asked", plan.requested_sample_size},
          {"sample_effective_wh", plan.sample_wh_for_crop
                                      ? Json::array({plan.sample_wh_for_crop->first, plan.sample_wh_for_crop->second})
                                      : Json()},
          {"num_inference_steps", *args.num_inference_steps},
          {"guidance_scale", args.guidance_scale},
          {"temporal_window_size", args.temporal_window_size},
          {"max_video_length", args.max_video_length},
          {"seed", *args.seed},
          {"grow_edge_px", json::or_null(args.grow_edge_px)},
          {"fill_missing_masks", args.fill_missing_masks},
          {"crop_box", json::or_null(plan.crop_box)},
          {"crop_scale", scale},
          {"crop_aspect_delta", aspect_delta},
          {"input_aspect_mismatch", !plan.crop_plan.has_value()},
          {"frame_range", plan.frame_range ? Json::array({plan.frame_range->first, plan.frame_range->second}) : Json()},
          {"layer_ids", plan.source_ids},
          {"raw_dump_pass", plan.used_pass2_output ? "pass2" : "pass1"},
          {"dump_raw_levels", args.dump_raw_levels},
          {"effect_rects_norm", rects.empty() ? Json() : Json(rects)}};
}

}  // namespace

Json run_record(const RunPlan& plan) {
  Json record = {{"engine", "void"},
                 {"clip", plan.clip.name},
                 {"layer_id", plan.layer_id},
                 {"layer_name", plan.layer->name.empty() ? Json() : Json(plan.layer->name)},
                 {"layer_uid", plan.layer->artifact_uid}};
  const Json made_from = app::cleanup_takes::made_from_record(plan.session, plan.source_ids);
  if (!made_from.is_object()) throw TypeError("made_from_record gave no map");
  // A name already present keeps its place and takes the new value.
  for (const auto& [key, value] : made_from.items()) record[key] = value;
  const auto set = [&record](const char* key, Json value) { record[key] = std::move(value); };
  set("model_artifact_uid", app::layer_artifacts::model_artifact_uid(plan.layer->artifact_uid, ARTIFACT_ENGINE));
  set("run_idx", plan.next_run_idx);
  set("version", plan.next_run_idx);
  set("run_dir", plan.tmp_dir.string());
  set("delivery",
      {{"stem", plan.delivery["stem"]}, {"first", plan.delivery["first"]}, {"last", plan.delivery_last}});
  set("prompt", plan.prompt);
  set("params", params_entry(plan));
  set("elapsed_sec", plan.result.elapsed_sec);
  const double wall = clock::seconds_since(plan.t_start);
  set("wall_elapsed_sec", values::round_half_even(wall, 2));
  // A filled run says which frames' masks it made rather than was given.
  if (plan.args.fill_missing_masks) set("filled_frames", plan.filled_frames);
  return record;
}

}  // namespace twk::inpaint_jobs::detail
