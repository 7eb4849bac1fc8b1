// The whole-clip MEMatte run, and the hand-over of a layer's finished alpha
// folder to the clip.

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/twk_text.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

using app::VorlaneError;
using clip_status::ClipAsset;

namespace {

// Mattes the frames of a clip that still need alpha in one host request, and stamps and syncs a
// layer's finished alpha folder. The run checks the clip and picks its frames first, then works
// inside the localized scope: inputs become local paths, masks are paired with frames, and the
// host writes into the location's output folder. The clip's asset and state change only after that
// folder is synced, so a throw before then leaves both as they were.
constexpr std::string_view MEMATTE = "mematte";

// The clip's name as a message quotes it.
std::string clip_text(const ClipEntry& clip) { return "Clip '" + clip.name + "'"; }

// The asset at its local path, or itself when the location keeps it in place.
ClipAsset localized(app::net_localize::Location& loc, const ClipAsset& asset) {
  const std::string local = loc.input(asset.path).string();
  // Compared as exact text; a path that differs gives a new asset with the same type.
  if (local == asset.path) return asset;
  return ClipAsset(local, asset.asset_type);
}

}  // namespace

void MattingPipelinesMixin::run_mematte(ClipEntry& clip, const MEMatteRunOptions& o) {
  std::unique_ptr<ProgressContext> own_ctx;
  // own_ctx owns the context made when the caller passes none, so it must live as long as ctx is
  // used.
  ProgressContext* ctx = app::progress_context::run_context(o.ctx, own_ctx,
                                                            {.clip_name = clip.name,
                                                             .pipeline_name = std::string(MEMATTE_LABEL),
                                                             .service = &service_._get_matting_service()});

  if (!clip.input_asset) throw VorlaneError(clip_text(clip) + " missing input asset for MEMatte");
  if (!clip.mask_asset) throw VorlaneError(clip_text(clip) + " missing mask asset for MEMatte");
  // Only the input's type is checked here; the mask's type is checked once it has been localized.
  if (clip.input_asset->asset_type != "sequence") {
    throw VorlaneError("MEMatte requires an extracted image sequence");
  }
  const auto started = std::chrono::steady_clock::now();

  const std::string alpha_rel = clip_layout::alpha_subdir(MEMATTE);
  const stdfs::path clip_alpha_dir = stdfs::path(clip.root_path) / alpha_rel;
  const std::vector<std::string> selected = service_._selected_sequence_files(clip);
  if (selected.empty()) throw VorlaneError(clip_text(clip) + " has no input frames for MEMatte");

  auto [todo, covered] = detail::_filter_uncovered(selected, clip_alpha_dir, o.matte_mode);
  // Returning here skips the asset and state changes at the end, so a fully covered clip keeps
  // whatever it held.
  if (todo.empty()) {
    ctx->status(app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT));
    logger()->info("MEMatte: {} frame(s) already covered, nothing to do", covered);
    return;
  }
  if (covered > 0) {
    logger()->info("MEMatte continue: {} frame(s) already covered, {} to compute", covered, todo.size());
  }

  const Json engine = {{"model_variant", o.model_variant},
                       {"trimap_erode_px", o.trimap_erode_px},
                       {"trimap_dilate_px", o.trimap_dilate_px},
                       {"max_internal_size", o.max_internal_size},
                       {"adaptive_trimap", o.adaptive_trimap}};
  logger()->info("MEMatte run for '{}': variant={}, trimap erode/dilate={}/{}", clip.name,
                 text::upper(values::str(o.model_variant)), values::str(o.trimap_erode_px),
                 values::str(o.trimap_dilate_px));
  ctx->check_cancel();

  // Declared outside the lambda because the closing log line reads it after the scope has ended.
  long long written = 0;
  app::net_localize::localized_clip_io(clip.root_path, {}, [&](app::net_localize::Location& loc) {
    // The frames come from the model asset, which the input_asset check above does not cover, so
    // it gets its own check.
    const std::optional<ClipAsset> model = clip_status::model_asset_of(clip);
    if (!model) throw VorlaneError(clip_text(clip) + " missing input asset for MEMatte");
    const ClipAsset frames = localized(loc, *model);
    const ClipAsset masks = localized(loc, *clip.mask_asset);
    const std::vector<std::string> frame_names = todo;
    if (masks.asset_type != "sequence") {
      throw VorlaneError(clip_text(clip) + ": MEMatte needs a mask sequence on disk");
    }
    // Runs parallel to frame_names: one entry per frame, without a value where no mask matches.
    const std::vector<std::optional<std::string>> mask_names =
        detail::_align_mask_names_to_input_names(frame_names, masks.get_frame_files(), clip.start_frame);
    long long matched = 0;
    for (const auto& name : mask_names) matched += name.has_value();
    logger()->info("MEMatte masks matched: {}/{}", matched, frame_names.size());
    // One match is enough to go on; the frames without a mask still go to the host with an empty
    // entry.
    if (matched == 0) {
      throw VorlaneError(clip_text(clip) +
                         ": no non-empty masks found for MEMatte. Run segmentation/tracking first.");
    }

    Json plate_size;
    {
      // The first frame to do gives the size for the whole request, as height then width: a plate
      // 96 wide and 64 high gives [64, 96]. The inner block frees its pixels before the host runs.
      const cv::Mat first = cv::imread((stdfs::path(frames.path) / frame_names.front()).string(),
                                       cv::IMREAD_UNCHANGED);
      // imread returns an empty image instead of throwing; without this check the size sent would
      // be 0 by 0.
      if (first.empty()) throw VorlaneError(clip_text(clip) + ": could not read " + frame_names.front());
      plate_size = Json::array({first.rows, first.cols});
    }
    ctx->check_cancel();

    const Json preprocess = detail::_normalize_mask_preprocess(o.mask_preprocess);
    if (!preprocess.is_null()) {
      logger()->info("MEMatte mask postprocess for '{}': holes={} dots={} border={}", clip.name,
                     values::str(preprocess["holes"]), values::str(preprocess["dots"]),
                     values::str(preprocess["border"]));
    }
    const stdfs::path out_dir = loc.output_dir(alpha_rel);
    // The bar counts the frames to do, not the clip's: 2 when four of six are covered.
    app::progress_context::Bar& bar = ctx->bar(static_cast<double>(frame_names.size()));
    const bool exr = frames.is_exr_sequence();
    // No threshold is passed, so the request gets the default of 10, and without crop windows the
    // frames are matted whole. The callback drops the host's total, as the bar already has its
    // length.
    written = _mematte_on_host(
        {.ctx = ctx,
         .clip_name = clip.name,
         .request = {.frames_dir = frames.path,
                     .frame_names = frame_names,
                     .out_dir = out_dir,
                     .plate_size = plate_size,
                     .crop_windows = std::nullopt,
                     .decode = {{"as_float32", true},
                                {"gamma_correct_exr", exr},
                                {"is_exr_sequence", frames.is_exr_sequence()},
                                {"highlight_rolloff", o.highlight_rolloff}},
                     .masks_dir = masks.path,
                     .mask_names = mask_names,
                     .mask_preprocess = preprocess},
         .engine = engine,
         .progress = [&bar](long long done, long long) { bar.set_in_section(static_cast<double>(done)); }});
    bar.done_all();
    // Must follow the host run, which fills the folder; a host failure throws past this line.
    loc.sync(alpha_rel);
  });

  // Names the folder under the clip's root, not out_dir, which belongs to the location whose scope
  // has ended.
  clip.mematte_asset = ClipAsset(clip_alpha_dir.string(), "sequence");
  try {
    clip.transition_to(clip_status::ClipStatus::READY);
  } catch (const std::exception& error) {
    // The alpha is already written and the asset set, so a refused move is only a warning and the
    // clip keeps its old state.
    ctx->warn(app::twk_text::tr("State transition after the fine detail: {error}", {{"error", error.what()}},
                                "{error} is the error's own text."));
  }
  const double seconds = clock::seconds_since(started);
  logger()->info("MEMatte complete for '{}': {} alpha frames in {:.1f}s", clip.name, written, seconds);
}

void MattingPipelinesMixin::_publish_layer_alpha(app::net_localize::Location& loc, const Layer& layer,
                                                 std::string_view engine, const stdfs::path& alpha_base) {
  const long long n = layer.object_id;
  const std::string rel = clip_layout::alpha_layer_subdir(engine, n);
  // This must be the location's copy of rel, so alpha_base has to be the engine's alpha folder as
  // loc.output_dir gives it.
  const stdfs::path local = alpha_base / app::names::name("layer", n);
  // Stamped before the sync so that the identity travels with the alpha.
  app::layer_artifacts::stamp_artifact_identity(local, layer.artifact_uid, n, engine);
  loc.sync(rel);
}

}  // namespace twk::matte_jobs
