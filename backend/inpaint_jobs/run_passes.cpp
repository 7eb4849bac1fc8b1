// The clean-up run's last stage: the delivery, the window rules, the engine
// passes with their fallbacks, the preview, the run record and READY.

#include <fmt/format.h>

#include "app/cleanup/cleanup_delivery.hpp"
#include "app/clip/layer_masks.hpp"
#include "app/errors.hpp"
#include "app/frame_naming.hpp"
#include "app/image/void_mask_utils_movies.hpp"
#include "app/json_state.hpp"
#include "app/names.hpp"
#include "app/twk_text.hpp"
#include "app/void_mask_utils.hpp"
#include "backend/inpaint_jobs/cleanup_run.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

namespace delivery = app::cleanup_delivery;
using app::JobCancelledError;
using app::VorlaneError;
using app::twk_text::tr;

// Errors of the application's own base class know their kind; for the rest a general word is used
// in the log and the warning.
std::string kind_of(const std::exception& e) {
  const auto* own = dynamic_cast<const Error*>(&e);
  return own != nullptr ? own->kind() : "Exception";
}

// The one unbroken range, and where its frames are delivered.
void fix_delivery(RunPlan& plan) {
  const std::vector<long long>& indices = plan.selected.frame_indices;
  // The gap is the position of the first frame after the break. For indexes 4, 5, 9 it is 2, and
  // with start 1001 the message names 1006 and 1010, the numbers the user sees in the file names.
  if (const auto gap = app::layer_masks::first_gap(indices)) {
    const long long before = app::frame_naming::to_disk_number(indices[*gap - 1], plan.sf);
    const long long after = app::frame_naming::to_disk_number(indices[*gap], plan.sf);
    throw VorlaneError(app::layer_masks::mask_gap_message(ENGINE_LABEL, plan.layer_id, before, after));
  }
  // Five frames from index 10 with start 1001 are delivered as 1011 to 1015. An empty selection is
  // treated as starting at index 0.
  const long long first = app::frame_naming::to_disk_number(indices.empty() ? 0 : indices.front(), plan.sf);
  // This record goes to the engine and is read back later for the frame count, the swap of the
  // passes and the preview, so its folder and numbers must stay as set here.
  plan.delivery = {{"dir", plan.pass1_raw_dump_dir.string()},
                   {"stem", delivery::delivery_stem(plan.parts)},
                   {"first", first},
                   {"count", plan.n_real}};
  plan.delivery_last = first + plan.n_real - 1;
}

// The window and the length fitted to the run's frames.
void fit_window(RunPlan& plan) {
  // Works on a reference: the fitted values overwrite the plan's arguments, so this has to run
  // before pass1_arguments copies them for the engine.
  CleanupArgs& args = plan.args;
  const long long fitted = fit_temporal_window(plan.n_real, args.temporal_window_size);
  if (fitted != args.temporal_window_size) {
    logger()->info("{}: shrinking temporal_window_size {} -> {} (n_real={})", ENGINE_LABEL, args.temporal_window_size,
                   fitted, plan.n_real);
    args.temporal_window_size = fitted;
  }
  // The length is only ever raised, so a limit already large enough for the padded run stays as it
  // was given.
  const long long needed = padded_length(plan.n_real);
  if (needed > args.max_video_length) {
    logger()->info("{}: raising max_video_length {} -> {} (n_real={})", ENGINE_LABEL, args.max_video_length, needed,
                   plan.n_real);
    args.max_video_length = needed;
  }
}

// The named arguments of the first pass.
Json pass1_arguments(const RunPlan& plan) {
  // Steps, frame rate and seed are dereferenced without a check, so they must have been filled in
  // before the passes start.
  const CleanupArgs& args = plan.args;
  return {{"video_path", plan.plate_mp4.string()},
          {"mask_path", plan.control_mask_mp4.string()},
          {"prompt", plan.prompt},
          {"output_dir", plan.layer_dir.string()},
          {"video_name", plan.clip.name + "_" + app::names::name("layer", plan.layer_id)},
          {"gpu_memory_mode", args.gpu_memory_mode},
          {"sample_size", args.sample_size},
          {"num_inference_steps", *args.num_inference_steps},
          {"guidance_scale", args.guidance_scale},
          {"temporal_window_size", args.temporal_window_size},
          {"max_video_length", args.max_video_length},
          {"fps", *args.fps},
          {"seed", *args.seed},
          {"raw_dump_dir", plan.pass1_raw_dump_dir.string()},
          {"dump_raw_levels", args.dump_raw_levels},
          {"delivery", plan.delivery}};
}

// The second pass's: the first pass's frames as its input, its own steps,
// guidance and delivery folder.
Json pass2_arguments(const RunPlan& plan) {
  // Built from the first pass's arguments, so an argument added there reaches the second pass too
  // unless it is replaced below.
  Json named = pass1_arguments(plan);
  Json out = Json::object();
  for (auto& [key, value] : named.items()) {
    if (key == "video_path") {
      // Names the folder where the first pass delivered its frames, not the plate movie, so that
      // pass must have finished before this is used.
      out["pass1_video_path"] = plan.delivery["dir"];
    } else {
      out[key] = value;
    }
  }
  // Falls back to the first pass's step count when none is given for the second. These
  // replacements follow the loop because it would otherwise overwrite them.
  out["num_inference_steps"] = plan.args.pass2_num_inference_steps.value_or(*plan.args.num_inference_steps);
  out["guidance_scale"] = plan.args.pass2_guidance_scale;
  out["raw_dump_dir"] = plan.pass2_raw_dump_dir.string();
  // Only the folder differs. Stem, first number and count stay those of the first pass, which lets
  // the second delivery take its place.
  out["delivery"]["dir"] = plan.pass2_raw_dump_dir.string();
  return out;
}

// Gives the wrapper up: the next job gets a fresh one and no clean-up model
// counts as resident. An error of the cancel replaces the one in flight.
void drop_wrapper(RunPlan& plan, VoidWrapper& wrapper) {
  VoidService& service = plan.self.service();
  try {
    wrapper.cancel();
  } catch (...) {
    service._void_wrapper() = nullptr;
    service._active_model() = app::model_registry::ActiveModel::NONE;
    throw;
  }
  service._void_wrapper() = nullptr;
  service._active_model() = app::model_registry::ActiveModel::NONE;
}

// The first pass and the count of its frames.
void first_pass(RunPlan& plan, VoidWrapper& wrapper, const OnProgress& on_progress, const OnStage& on_stage) {
  try {
    plan.result = wrapper.predict(pass1_arguments(plan), on_progress, on_stage).value_or(PassResult{});
  } catch (const JobCancelledError&) {
    // A stop gives the wrapper up and then travels on unchanged.
    drop_wrapper(plan, wrapper);
    throw;
  } catch (const std::exception& e) {
    // Errors other than running out of memory pass through with the wrapper kept for the next job.
    if (!app::is_oom(e)) throw;
    logger()->error("{} OOM for '{}' layer {}: {}", ENGINE_LABEL, plan.clip.name, plan.layer_id, e.what());
    // Kept so that the clearer message still carries the original error as its cause.
    const std::exception_ptr cause = std::current_exception();
    drop_wrapper(plan, wrapper);
    throw VorlaneError(std::string(ENGINE_LABEL) + " ran out of GPU memory processing '" + plan.clip.name +
                           "'. Try sequential_cpu_offload or a smaller sample_size.",
                       cause);
  }
  // The pass is judged by the frames on disk, not by what it returned: 118 files for a 120-frame
  // run end it with an error. The preview and the second pass build on a whole delivery.
  const std::string dir = plan.delivery["dir"].get<std::string>();
  long long delivered = 0;
  try {
    delivered = static_cast<long long>(app::void_mask_utils::result_frames(dir).size());
  } catch (const std::exception&) {
    throw VorlaneError(std::string(ENGINE_LABEL) + " finished but left no frames in " + dir,
                       std::current_exception());
  }
  if (delivered != plan.n_real) {
    throw VorlaneError(fmt::format("{} wrote {} frame(s) for a {}-frame run", ENGINE_LABEL, delivered, plan.n_real));
  }
}

// The second pass when it is wanted and possible; its frames replace the
// first pass's only when it ends well and leaves all of them.
void second_pass(RunPlan& plan, VoidWrapper& wrapper, const OnProgress& on_progress, const OnStage& on_stage) {
  const CleanupArgs& args = plan.args;
  // Either switch is enough. With a minimum of 100, a run of 120 frames gets a second pass by
  // itself, while one of 80 gets it only through enable_pass2.
  const bool should_pass2 = args.enable_pass2 || (args.pass2_min_frames && plan.n_real >= *args.pass2_min_frames);
  if (!should_pass2) return;
  // Missing weights are no failure of the run: the user is warned and the first pass's frames
  // stand.
  if (!wrapper.pass2_available()) {
    logger()->warn(
        "{} Pass 2 requested but its weights (void_pass2.safetensors, RAFT-large) are not all present -- "
        "skipping Pass 2 refinement",
        ENGINE_LABEL);
    plan.ctx->warn(tr("Pass 2 weights not found -- skipping refinement", {},
                      "VOID runs in two passes; the second refines the first."));
    return;
  }
  plan.phase->finish(plan.ph_pass1);
  if (plan.ph_pass2) plan.phase->begin(*plan.ph_pass2);
  if (plan.pass2_progress) {
    // The progress callbacks look this pointer up on each call, so redirecting it makes the same
    // two callbacks report the second pass.
    plan.pass_progress = &*plan.pass2_progress;
    plan.phase->update_pass(*plan.pass_progress);
  }
  std::optional<PassResult> pass2_result;
  try {
    pass2_result = wrapper.predict_pass2(pass2_arguments(plan), on_progress, on_stage);
  } catch (const JobCancelledError&) {
    drop_wrapper(plan, wrapper);
    throw;
  } catch (const std::exception& e) {
    // A failure that comes while the job is stopped (its host stopped with it)
    // is the stop: the run must not go on to pass for a delivered one.
    if (plan.ctx->is_cancelled()) {
      logger()->info("{} Pass 2 for '{}' layer {} ended by the stop: {}", ENGINE_LABEL, plan.clip.name,
                     plan.layer_id, e.what());
      drop_wrapper(plan, wrapper);
      // Raises the stop, so the fallback to the first pass below is not reached for a cancelled
      // job.
      plan.ctx->check_cancel();
    }
    logger()->error("{} Pass 2 failed for '{}' layer {} -- keeping Pass 1\n{}: {}", ENGINE_LABEL, plan.clip.name,
                    plan.layer_id, kind_of(e), e.what());
    plan.ctx->warn(tr("Pass 2 failed ({error}) -- using Pass 1 output", {{"error", kind_of(e)}},
                      "{error} is the name of the error, in English."));
    return;
  }
  // Nothing has been moved yet, so returning here or after the check below leaves the first pass
  // as the delivery.
  if (!pass2_result) return;
  if (!is_whole_result(plan.pass2_raw_dump_dir, plan.delivery["count"])) {
    logger()->warn("{} Pass 2 for '{}' layer {} did not leave the run's {} frame(s) -- keeping Pass 1", ENGINE_LABEL,
                   plan.clip.name, plan.layer_id, plan.n_real);
    plan.ctx->warn(tr("Pass 2 result is incomplete -- using Pass 1 output"));
    return;
  }
  const stdfs::path delivered = plan.delivery["dir"].get<std::string>();
  // The first pass has to leave the folder before the second can take it; its frames are kept
  // under "pass1". The delivery path itself does not change, so the preview reads the second
  // pass's frames without knowing of the swap. An error in either move is not caught here and ends
  // the run.
  fs::move_replace(delivered, plan.tmp_dir / "pass1");
  fs::move_replace(plan.pass2_raw_dump_dir, delivered);
  plan.used_pass2_output = true;
}

// The run's preview; its failure only warns.
void build_preview(RunPlan& plan) {
  plan.phase->begin(plan.ph_composite);
  try {
    app::void_mask_utils::publish_preview(
        resolve_plate_dir(plan.clip, plan.ctx), plan.delivery["dir"].get<std::string>(),
        delivery::proxy_dir(plan.tmp_dir),
        {.crop_box = plan.crop_box,
         .first = plan.delivery["first"].get<long long>(),
         .last = plan.delivery_last,
         .start_frame = plan.sf,
         .on_progress =
             [&plan](long long done, long long total) {
               // A total of 0 reports 0.0 and avoids a division by zero; 30 of 120 reports 0.25
               // with the text "preview 30/120".
               plan.phase->update(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0,
                                  "preview " + std::to_string(done) + "/" + std::to_string(total));
             },
         .should_cancel = [&plan] { return plan.ctx->is_cancelled(); }});
  } catch (const std::exception& e) {
    plan.ctx->warn(
        tr("could not build the run preview: {error}", {{"error", e.what()}}, "{error} is the error's own text."));
  }
  plan.phase->finish(plan.ph_composite);
  plan.phase->done();
}

}  // namespace

// Carries an encoded plan through to its finished folder. The delivery is fixed first, so a gap in
// the masks ends the run before it waits for the model, and the window is fitted before the
// engine's arguments are built from it. The quad-mask phase finished here was begun by
// encode_inputs.
stdfs::path run_passes(RunPlan& plan) {
  fix_delivery(plan);
  fit_window(plan);

  plan.phase->finish(plan.ph_quadmask);
  plan.phase->begin(plan.ph_load);
  // The work started ahead must end before the service is asked for its wrapper.
  plan.engine_ahead->join();
  // Shared ownership keeps the wrapper alive for this run even after drop_wrapper has cleared the
  // service's pointer to it.
  std::shared_ptr<VoidWrapper> wrapper;
  {
    // Held only while the wrapper is fetched, not during the passes.
    const std::lock_guard lock(plan.self.service()._gpu_lock());
    wrapper = plan.self.service()._get_void_wrapper();
  }
  plan.phase->finish(plan.ph_load);

  const OnProgress on_progress = [&plan](long long current, long long total, const std::string& msg) {
    // The engine calls back between its steps, so this is where a stop takes hold during a pass:
    // the exception leaves through predict, and the pass's handler drops the wrapper.
    plan.ctx->check_cancel();
    plan.pass_progress->stepped(current, total);
    plan.phase->update_pass(*plan.pass_progress, msg);
  };
  const OnStage on_stage = [&plan](const std::string& stage_msg) {
    plan.ctx->check_cancel();
    plan.pass_progress->stage(stage_msg);
    plan.phase->update_pass(*plan.pass_progress, stage_msg);
  };
  plan.phase->begin(plan.ph_pass1);
  plan.phase->update_pass(*plan.pass_progress);
  first_pass(plan, *wrapper, on_progress, on_stage);
  second_pass(plan, *wrapper, on_progress, on_stage);
  build_preview(plan);
  // A stop while the preview was built leaves a run without its preview: it
  // ends as stopped, and its folder goes, rather than be recorded as done.
  plan.ctx->check_cancel();

  // Written after the last check for a stop, so a stopped run leaves no params.json behind.
  const Json record = run_record(plan);
  app::json_state::write(plan.tmp_dir / "params.json", record, {.ensure_ascii = false});
  try {
    // A clip that is already READY is left alone. A refused transition only warns, because the
    // frames and the record are complete by then.
    if (plan.clip.state != clip_status::ClipStatus::READY) plan.clip.transition_to(clip_status::ClipStatus::READY);
  } catch (const std::exception& e) {
    plan.ctx->warn(tr("State transition after {engine}: {error}",
                      {{"engine", std::string(ENGINE_LABEL)}, {"error", e.what()}},
                      "{engine} is a model's name; {error} the error's own text."));
  }
  logger()->info("{} complete for '{}' layer {}: {} ({:.1f}s wall)", ENGINE_LABEL, plan.clip.name, plan.layer_id,
                 plan.tmp_dir.string(), record["wall_elapsed_sec"].get<double>());
  // The result is still in the run's temporary folder; moving it elsewhere is left to the caller.
  return plan.tmp_dir;
}

}  // namespace twk::inpaint_jobs::detail
