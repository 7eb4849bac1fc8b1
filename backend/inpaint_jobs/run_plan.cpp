// The clean-up run's first stage: its settings, the refusals, the claimed and
// created run folder, the masks, frames and names, the frame rate, the progress
// plan, the crop plan, the engine loaded ahead and the plate source.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "app/cleanup/cleanup_masks.hpp"
#include "app/cleanup/cleanup_run_rules.hpp"
#include "app/clip/ffmpeg_tools.hpp"
#include "app/clip/layer_masks.hpp"
#include "app/errors.hpp"
#include "app/image/void_mask_utils_movies.hpp"
#include "app/matte_roles.hpp"
#include "app/names.hpp"
#include "app/void_mask_utils.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/inpaint_jobs/cleanup_run.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

namespace crop = app::cleanup_crop;
namespace delivery = app::cleanup_delivery;
using app::VorlaneError;

// settle_fps uses this when the clip's metadata gives no usable rate or cannot be read. Its
// warning spells the 12 out in the text, so a new value has to be changed there too.
constexpr long long FALLBACK_FPS = 12;

std::string lower(std::string text) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes outside ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether some file of `folder` has one of the lower-case suffixes; stops at the first.
bool has_file_with(const stdfs::path& folder, std::initializer_list<std::string_view> suffixes) {
  // With the error code passed in, a missing or unreadable folder ends the loop and gives false
  // instead of throwing.
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A subfolder whose name ends in ".png" does not count as a frame.
    if (!it->is_regular_file(ec)) continue;
    const std::string suffix = lower(it->path().extension().string());
    if (std::find(suffixes.begin(), suffixes.end(), suffix) != suffixes.end()) return true;
  }
  return false;
}

// Whether the folder holds a file matching "*.png"; stops at the first.
bool has_png(const stdfs::path& folder) {
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Case matters here, unlike in has_file_with: a folder holding just "0001.PNG" gives false.
    if (it->path().extension() == ".png") return true;
  }
  return false;
}

std::string range_text(const std::optional<FrameRange>& range) {
  return range ? fmt::format("({}, {})", range->first, range->second) : "None";
}

// The settings, the context and the card.
void settle_settings(RunPlan& plan, app::progress_context::ProgressContext* ctx) {
  CleanupArgs& args = plan.args;
  // Steps and seed are filled in before anything else because plan_progress and run_record
  // dereference both without a check.
  if (!args.num_inference_steps) args.num_inference_steps = DEFAULT_STEPS;
  if (!args.seed) args.seed = app::cleanup_run_rules::VOID_SEED_DEFAULT;
  // Set whatever the caller passed; run_record writes the value as it stands here.
  args.dump_raw_levels = true;
  // plan_progress dereferences plan.ctx when it builds the phases, so the context has to be
  // settled by then.
  plan.ctx = app::progress_context::run_context(
      ctx, plan.own_ctx, {.clip_name = plan.clip.name, .pipeline_name = std::string(ENGINE_LABEL)});
  plan.self.service().require_gpu(std::string(ENGINE_LABEL) + " Cleanup");
}

// The input checks; nothing of the run is written yet.
void check_inputs(RunPlan& plan) {
  const clip_status::ClipEntry& clip = plan.clip;
  if (!clip.input_asset) {
    throw VorlaneError("Clip '" + clip.name + "' has no input asset for " + std::string(ENGINE_LABEL));
  }
  if (plan.session == nullptr) {
    throw VorlaneError(std::string(ENGINE_LABEL) + " needs a segmentation session for clip '" + clip.name + "'");
  }
  // The later stages and run_record read plan.layer without a null check and rely on the refusal
  // just below.
  plan.layer = plan.session->get_layer(Json(plan.layer_id));
  if (plan.layer == nullptr) {
    throw VorlaneError("Layer " + std::to_string(plan.layer_id) + " not found in session for clip '" + clip.name +
                       "'");
  }
  if (const auto shortfall = app::cleanup_run_rules::prompt_shortfall(plan.prompt)) {
    throw VorlaneError(std::string(ENGINE_LABEL) + ": " + *shortfall);
  }
  // A movie input goes through build_plate_mp4_from_video in choose_plate, which is given no crop
  // box, so a crop could not be honoured there.
  if (clip.input_asset->asset_type == "video" && plan.args.crop_to_layer) {
    throw VorlaneError(std::string(ENGINE_LABEL) +
                       " crop requires an extracted frame sequence; extract frames first or disable Crop to layer "
                       "ROI.");
  }
  plan.sf = clip.start_frame;
  const std::optional<stdfs::path> masks =
      app::layer_masks::resolve_layer_mask_dir(clip.root_path, plan.layer->object_id, plan.layer->masks_dir(), plan.sf);
  // The error code turns a vanished mask folder into the refusal below rather than a filesystem
  // exception.
  std::error_code ec;
  if (!masks || !stdfs::is_directory(*masks, ec)) {
    throw VorlaneError("No " + app::matte_roles::label(app::matte_roles::HARD) + " on layer " +
                       std::to_string(plan.layer_id) + " \u2014 run Track first");
  }
  plan.masks_dir = *masks;
  if (!has_png(plan.masks_dir)) throw VorlaneError("No mask PNGs in " + plan.masks_dir.string());

  std::optional<FrameRange> in_out;
  if (clip.in_out_range) in_out.emplace(clip.in_out_range->in_point, clip.in_out_range->out_point);
  // The expected range comes from the in and out points and the input's frame count. It is kept on
  // the plan because mask filling and the movie plate use it again.
  plan.coverage_range = app::layer_masks::expected_clip_frame_range(in_out, clip.input_asset->frame_count);
  // Without a known range neither coverage nor length can be judged here. The length is still
  // checked in choose_frames, on the masks actually found, and filling is refused there.
  if (!plan.coverage_range) return;
  const app::layer_masks::MaskCoverage coverage =
      app::layer_masks::inspect_mask_coverage(plan.masks_dir, *plan.coverage_range, plan.sf);
  // Gaps are worked out in both cases but refuse the run only when filling is off; with filling
  // on, choose_frames closes them.
  if (const auto error = app::layer_masks::incomplete_mask_coverage_message(coverage, plan.layer_id, plan.sf);
      error && !plan.args.fill_missing_masks) {
    throw VorlaneError(*error);
  }
  // This length check uses the clip's own range, so a clip that is too short is refused before a
  // version is claimed or a folder made.
  const auto [count, has_in_out] = app::cleanup_run_rules::clip_range(clip);
  if (const auto shortfall = app::cleanup_run_rules::void_frames_shortfall(count, has_in_out)) {
    throw VorlaneError(*shortfall);
  }
}

// Claims the next version of the layer's runs and makes its folder.
void make_run_folder(RunPlan& plan, std::vector<stdfs::path>& claimed) {
  const stdfs::path root = plan.clip.root_path;
  plan.layer_dir = root / clip_layout::cleanup_subdir("void") / app::names::name("layer", plan.layer_id);
  // The claimed number names the run folder and the delivery, and becomes both "run_idx" and
  // "version" in the run record.
  plan.next_run_idx = clip_layout::claim_cleanup_run(plan.layer_dir);
  plan.tmp_dir = root / clip_layout::cleanup_run_subdir("void", plan.layer_id, plan.next_run_idx);
  stdfs::create_directories(plan.tmp_dir);
  // The caller's list gets the folder as soon as it exists, so a throw from any later stage still
  // leaves the caller knowing which folder this run made.
  claimed.push_back(plan.tmp_dir);
  logger()->info("{}: run dir = {}", ENGINE_LABEL, plan.tmp_dir.string());
  plan.input_dir = plan.tmp_dir / "input";
  stdfs::create_directories(plan.input_dir);
}

// The masks the run reads, its frames and its names.
void choose_frames(RunPlan& plan) {
  // The original folder is remembered first, because filling points masks_dir at the prepared
  // copy.
  plan.source_masks_dir = plan.masks_dir;
  if (plan.args.fill_missing_masks) {
    if (!plan.coverage_range) throw VorlaneError("Cannot fill missing masks without a known frame range");
    app::cleanup_masks::PreparedMasks prepared = app::cleanup_masks::prepare_cleanup_masks(
        plan.masks_dir, plan.input_dir / "masks", *plan.coverage_range, plan.sf);
    // From here on masks_dir is the prepared folder, so the selection and the length check below
    // count the filled frames as well.
    plan.masks_dir = std::move(prepared.folder);
    plan.filled_frames = std::move(prepared.filled);
  }
  plan.plate_mp4 = plan.input_dir / "plate.mp4";
  plan.control_mask_mp4 = plan.input_dir / "quadmask.mp4";
  // While this stays false, the run record names "pass1" as the source of the delivered frames.
  plan.used_pass2_output = false;
  // Unlike coverage_range, this is set from in and out points alone; a clip without them leaves it
  // empty, and the message below then shows "None".
  if (plan.clip.in_out_range) plan.frame_range.emplace(plan.clip.in_out_range->in_point, plan.clip.in_out_range->out_point);

  // A missing list and an empty one mean the same: layer 3 with either gives {3}.
  plan.source_ids = plan.args.source_layer_ids && !plan.args.source_layer_ids->empty()
                        ? *plan.args.source_layer_ids
                        : std::vector<long long>{plan.layer_id};
  const std::string token = delivery::layer_token_for(plan.session, plan.source_ids, plan.layer_id);
  plan.parts = delivery::name_parts("void", token, plan.layer_id, plan.next_run_idx);
  plan.pass1_raw_dump_dir = delivery::sequence_dir(plan.tmp_dir);
  plan.pass2_raw_dump_dir = plan.tmp_dir / "pass2";

  // Whatever the selection throws is reported as missing masks in the range, with the original
  // exception passed along as the cause.
  try {
    plan.selected = selected_void_mask_frames(plan.masks_dir, plan.frame_range, plan.sf);
  } catch (const std::exception&) {
    throw VorlaneError("No mask PNGs in selected frame range " + range_text(plan.frame_range) + " for " +
                           plan.masks_dir.string(),
                       std::current_exception());
  }
  // The second length check counts the mask frames really selected, which can be fewer than the
  // clip's range promised, and also covers clips whose range was unknown in check_inputs.
  if (const auto short_range = app::cleanup_run_rules::void_frames_shortfall(
          static_cast<long long>(plan.selected.frames.size()), plan.frame_range.has_value())) {
    throw VorlaneError(*short_range +
                       "\n\nWhat to do: the model denoises time in windows and cannot form one on a shorter range.");
  }
  // The rectangles are resolved for the selected frames, so this has to follow the selection;
  // plan_crop then reads them.
  plan.rects = resolve_void_effect_rects(*plan.layer, plan.selected.frame_indices, plan.session);
}

// The frame rate of the input movies: the caller's, else the clip's own.
void settle_fps(RunPlan& plan) {
  // Zero and negative rates count as not given and go on to detection.
  if (plan.args.fps && *plan.args.fps > 0) return;
  try {
    const Json meta = app::ffmpeg_tools::read_video_metadata(plan.clip.root_path);
    const Json* fps = meta.is_object() ? json::find(meta, "fps") : nullptr;
    // An fps of 0 or null is treated like a missing one.
    if (fps != nullptr && values::truthy(*fps)) {
      // The rate is kept as a whole number, so 23.976 becomes 24.
      plan.args.fps = values::round_to_int(values::to_float(*fps));
      logger()->info("{}: auto-detected fps={} from clip metadata", ENGINE_LABEL, *plan.args.fps);
    } else {
      plan.args.fps = FALLBACK_FPS;
      logger()->info("{}: no clip fps metadata, falling back to fps={}", ENGINE_LABEL, FALLBACK_FPS);
    }
  } catch (const std::exception& e) {
    logger()->warn("{}: fps auto-detect failed ({}), using 12", ENGINE_LABEL, e.what());
    plan.args.fps = FALLBACK_FPS;
  }
}

// The cost models of the passes and the phases of the bar.
void plan_progress(RunPlan& plan) {
  // The record's wall time counts from here, so the input checks and the mask preparation before
  // this point are not part of it.
  plan.t_start = std::chrono::steady_clock::now();
  plan.pass1_progress.emplace(*plan.args.num_inference_steps);
  if (plan.args.enable_pass2) {
    // Without its own step count the second pass takes the first pass's.
    plan.pass2_progress.emplace(plan.args.pass2_num_inference_steps.value_or(*plan.args.num_inference_steps),
                                COST_NOISE_WARP + COST_ENCODE, std::string(app::progress_texts::PACKING_FRAMES));
  }
  // This points into the plan's own optional, so the plan must not be copied or moved once this
  // has run.
  plan.pass_progress = &*plan.pass1_progress;
  plan.phase.emplace(*plan.ctx, phase_table(*plan.pass1_progress, plan.pass2_progress ? &*plan.pass2_progress : nullptr));
  if (plan.pass2_progress) {
    // The second pass shifts the later phases, so both indexes are set together; without it they
    // keep the values the plan came with.
    plan.ph_pass2 = 4;
    plan.ph_composite = 5;
  }
}

// The crop around the layer and the sample size it gives.
void plan_crop(RunPlan& plan) {
  // The size asked for is saved before the crop plan replaces it, and the record lists both.
  plan.requested_sample_size = plan.args.sample_size;
  try {
    plan.sample_area = crop::area_of(plan.args.sample_size);
  } catch (const ValueError&) {
    plan.sample_area = crop::area_of(DEFAULT_SAMPLE_SIZE);
  } catch (const TypeError&) {
    plan.sample_area = crop::area_of(DEFAULT_SAMPLE_SIZE);
  }
  const Json constraint = Json(plan.layer->constraint_bbox);
  // Planning the crop is allowed to fail: the error is logged, crop_plan stays empty, the sample
  // size stays as asked, and the record sets "input_aspect_mismatch".
  try {
    plan.plate_wh = probe_plate_dimensions(resolve_plate_dir(plan.clip, plan.ctx));
    if (plan.args.crop_to_layer) {
      const std::vector<Rect>& extras = plan.rects.effect_rects_for_crop;
      plan.crop_plan = void_crop_plan(constraint, *plan.plate_wh, plan.sample_area,
                                      std::vector<Json>(extras.begin(), extras.end()));
    } else {
      // With cropping off a plan is still made, from the plate's size and the sample area, so the
      // sample size is settled here too.
      plan.crop_plan = crop::plan(std::nullopt, plan.sample_area, *plan.plate_wh);
    }
  } catch (const std::exception& e) {
    logger()->warn("{}: crop plan failed: {}", ENGINE_LABEL, e.what());
  }
  if (!plan.crop_plan) return;
  plan.crop_box = plan.crop_plan->crop_px;
  plan.sample_wh_for_crop = plan.crop_plan->sample_wh;
  // The engine is started with this value in choose_plate, so the crop plan has to come before it.
  plan.args.sample_size = plan.crop_plan->sample_size;
  logger()->info("{}: layer {} crop {} input {} (asked {}, constraint_bbox={}, effect_rects={})", ENGINE_LABEL,
                 plan.layer_id,
                 plan.crop_box ? fmt::format("({}, {}, {}, {})", (*plan.crop_box)[0], (*plan.crop_box)[1],
                                             (*plan.crop_box)[2], (*plan.crop_box)[3])
                               : std::string("None"),
                 plan.args.sample_size, plan.requested_sample_size, json::dumps(constraint),
                 plan.rects.effect_rects_for_crop.size());
}

// The engine loads ahead; the plate's source is chosen, a movie plate written
// at once.
void choose_plate(RunPlan& plan) {
  // Started ahead of the plate work so that loading need not wait for it; the arguments must be
  // final by now.
  plan.engine_ahead.emplace(plan.self.service(), plan.args.gpu_memory_mode, plan.args.sample_size);
  plan.phase->begin(plan.ph_plate);
  plan.model_asset = clip_status::model_asset_of(plan.clip);
  if (!plan.model_asset) {
    throw VorlaneError("Clip '" + plan.clip.name + "' has no input asset for " + std::string(ENGINE_LABEL));
  }
  if (plan.model_asset->asset_type == "video") {
    // The movie is cut to coverage_range while it is written. The early return leaves plate_src,
    // plate_target and plate_frames untouched, as those belong to frame sequences.
    app::void_mask_utils::build_plate_mp4_from_video(plan.model_asset->path, plan.plate_mp4,
                                                     {.fps = *plan.args.fps, .frame_range = plan.coverage_range});
    return;
  }
  plan.plate_src = plan.model_asset->path;
  const bool has_ldr = has_file_with(plan.plate_src, {".jpg", ".jpeg", ".png"});
  // The mirror is looked for only when the folder has no JPEG or PNG at all; one holding both EXR
  // and PNG files is used as it is.
  if (!has_ldr && has_file_with(plan.plate_src, {".exr"})) {
    std::optional<stdfs::path> jpg_sibling;
    // The order is the preference: when both folders hold JPEGs, "proxy" wins.
    for (const char* mirror : {"proxy", "FramesJpeg"}) {
      const stdfs::path folder = plan.plate_src.parent_path() / mirror;
      std::error_code ec;
      if (stdfs::is_directory(folder, ec) && has_file_with(folder, {".jpg"})) {
        jpg_sibling = folder;
        break;
      }
    }
    if (!jpg_sibling) {
      throw VorlaneError("Clip '" + plan.clip.name +
                         "': the frame folder has only EXR and no JPEG mirror (checked proxy/ and legacy "
                         "FramesJpeg/ next to it) \u2014 " + std::string(ENGINE_LABEL) +
                         " needs an LDR sequence or mp4 input.");
    }
    logger()->info("{}: legacy EXR clip -- using JPG mirror at {}", ENGINE_LABEL, jpg_sibling->string());
    plan.plate_src = *jpg_sibling;
  }
  // A target size is set only when there is a crop box, even if the plan gave a sample size.
  if (plan.crop_box) plan.plate_target = plan.sample_wh_for_crop;
  plan.plate_frames = app::void_mask_utils::_list_sorted_frames(plan.plate_src);
}

}  // namespace

// The order is binding. The checks come before the folder so that a refusal there leaves nothing
// on disk, choose_frames supplies the rectangles plan_crop needs, and choose_plate needs the frame
// rate, the phases and the final sample size.
void plan_run(RunPlan& plan, app::progress_context::ProgressContext* ctx, std::vector<stdfs::path>& claimed) {
  settle_settings(plan, ctx);
  check_inputs(plan);
  make_run_folder(plan, claimed);
  choose_frames(plan);
  settle_fps(plan);
  plan_progress(plan);
  plan_crop(plan);
  choose_plate(plan);
}

}  // namespace twk::inpaint_jobs::detail
