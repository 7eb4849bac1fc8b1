// The clean-up run's second stage: the plate and quad-mask movies the engine
// reads, each through the input cache by a key of what shapes it.

#include <algorithm>

#include "app/cleanup/grow_edge.hpp"
#include "app/cleanup_input_cache.hpp"
#include "app/frame_naming.hpp"
#include "app/image/void_mask_utils_movies.hpp"
#include "app/names.hpp"
#include "app/net_localize.hpp"
#include "app/void_mask_utils.hpp"
#include "backend/inpaint_jobs/cleanup_run.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

namespace vmu = app::void_mask_utils;

// Not among the fields of quadmask_key, so changing it here leaves the key of an already cached
// movie the same.
constexpr long long GRID_BLOCK = 16;

// Options that are not set go in as null. The frame range is missing on purpose: the plate frames
// are cut to it beforehand and handed to the cache as a list of their own. The frame rate must be
// set by now, since it is dereferenced.
Json plate_key(const RunPlan& plan) {
  return {{"kind", "rgb_plate_v1"},
          {"fps", *plan.args.fps},
          {"crop", json::or_null(plan.crop_box)},
          {"size", json::or_null(plan.plate_target)}};
}

// Reads quadmask_target, morph_ref and edge_stamps from the plan, so it may be built only after
// those are filled in for this run. A new option that changes the movie's pixels or timing has to
// be added here too, or the key will not tell the two movies apart.
Json quadmask_key(const RunPlan& plan) {
  return {{"kind", "quadmask_stream_v1"},
          {"fps", *plan.args.fps},
          {"range", json::or_null(plan.frame_range)},
          {"crop", json::or_null(plan.crop_box)},
          {"size", json::or_null(plan.quadmask_target)},
          {"start_frame", plan.sf},
          {"layer_uid", plan.layer->artifact_uid},
          {"fill_missing", plan.args.fill_missing_masks},
          {"dilate", plan.args.dilate_px},
          {"ref_long_side", json::or_null(plan.morph_ref)},
          {"grow_edge", json::or_null(plan.args.grow_edge_px)},
          {"edge", plan.edge_stamps},
          {"rects", plan.rects.effect_rects_static},
          {"animated_rects", plan.rects.any_rects ? Json(plan.rects.effect_rects_per_frame) : Json()}};
}

// The plate movie of an image-sequence plate, through the input cache.
void encode_plate_movie(RunPlan& plan) {
  // The range includes its last index, hence the + 1: 10 to 20 keeps eleven frames, or 10 to 14
  // when the plate has fifteen. Negative bounds are raised to 0 first, because the cast to size_t
  // would turn them into huge numbers.
  if (plan.frame_range) {
    const auto first = static_cast<std::size_t>(std::max<long long>(plan.frame_range->first, 0));
    const auto last = static_cast<std::size_t>(std::max<long long>(plan.frame_range->second + 1, 0));
    std::vector<stdfs::path> narrowed;
    for (std::size_t i = first; i < std::min(last, plan.plate_frames.size()); ++i) {
      narrowed.push_back(plan.plate_frames[i]);
    }
    // The plan's own list is replaced by the cut one, so a second call on the same plan would
    // apply the range to frames already cut.
    plan.plate_frames = std::move(narrowed);
  }
  app::net_localize::localized_inputs([&plan](app::net_localize::LocalizedInputs& loc) {
    // Handed over as a callback, so the frames are localized only if the encoder is actually
    // called.
    const auto encode_plate = [&plan, &loc] {
      vmu::build_plate_mp4_from_frames(plan.plate_src, plan.plate_mp4,
                                       {.fps = *plan.args.fps,
                                        .frame_paths = loc.input_frames(plan.plate_frames),
                                        .crop_box = plan.crop_box,
                                        .target_size = plan.plate_target,
                                        .rgb_lossless = true});
    };
    // The cache gets the plate's own paths, not the localized ones that the encoder reads.
    app::cleanup_input_cache::prepare_cleanup_input(plan.layer_dir, plan.plate_mp4, plan.plate_frames,
                                                    plate_key(plan), encode_plate);
  });
}

// The reference size of the edge growth: the plate's longer side, none when
// the plate cannot be measured.
void measure_plate(RunPlan& plan) {
  // Cleared first, so that a failed measurement leaves no reference from earlier.
  plan.morph_ref.reset();
  try {
    const auto [pw, ph] = probe_plate_dimensions(resolve_plate_dir(plan.clip, plan.ctx));
    // A plate of 1920 by 1080 gives 1920. A size of zero or an exception leaves the reference
    // empty and lets the run go on.
    if (pw > 0 && ph > 0) plan.morph_ref = std::max(pw, ph);
  } catch (const std::exception&) {
  }
}

// The quad-mask movie, through the input cache.
void encode_quadmask_movie(RunPlan& plan) {
  app::net_localize::localized_inputs([&plan](app::net_localize::LocalizedInputs& loc) {
    // Stays null when no edge growth is asked for, and the key then records null as well.
    plan.edge_stamps = nullptr;
    std::optional<app::grow_edge::EdgeReader> edge_reader;
    vmu::RemovalMask removal_mask;
    if (plan.args.grow_edge_px) {
      edge_reader.emplace(plan.clip.root_path, *plan.layer, plan.sf);
      std::vector<long long> disks;
      // The edge reader works with the numbers in the file names, so the array indexes are turned
      // back into disk numbers first.
      for (const long long index : plan.selected.frame_indices) {
        disks.push_back(app::frame_naming::to_disk_number(index, plan.sf));
      }
      plan.edge_stamps = edge_reader->stamps(disks);
      // Starts from the edited edge where the reader has one for this frame, otherwise from the
      // mask as it is, and grows that. It refers to edge_reader, a local of this callback, so the
      // encoding must end before the callback returns.
      removal_mask = [&plan, &edge_reader](const stdfs::path& mask_path, const cv::Mat& arr) {
        // The number at the end of the mask's name is its disk number; a name without one is
        // looked up as frame 0.
        const long long disk = app::names::parse_trailing(mask_path.filename().string()).value_or(0);
        const std::optional<cv::Mat> edited = edge_reader->edge(disk, arr).first;
        return app::grow_edge::grow(edited ? *edited : arr, *plan.args.grow_edge_px, plan.morph_ref);
      };
    }
    // removal_mask stays empty without edge growth. Empty static rectangles are passed as nullopt,
    // and the rectangles per frame go along only when any_rects is set.
    const auto encode_quadmask = [&plan, &loc, &removal_mask] {
      vmu::build_quadmask_mp4_from_sam3_masks(
          plan.masks_dir, plan.control_mask_mp4,
          {.mask_frames = loc.input_frames(plan.selected.frames),
           .dilate_px = plan.args.dilate_px,
           .fps = *plan.args.fps,
           .frame_range = plan.frame_range,
           .crop_box = plan.crop_box,
           .target_size = plan.quadmask_target,
           .effect_rects_norm = plan.rects.effect_rects_static.empty()
                                    ? std::nullopt
                                    : std::optional(plan.rects.effect_rects_static),
           .effect_rects_per_frame = plan.rects.any_rects ? std::optional(plan.rects.effect_rects_per_frame)
                                                          : std::nullopt,
           .grid_block = GRID_BLOCK,
           .start_frame = plan.sf,
           .removal_mask = removal_mask});
    };
    // The cache is given the whole listing of the source mask folder, while the encoder reads just
    // the selected frames; the range that separates the two is part of the key.
    app::cleanup_input_cache::prepare_cleanup_input(plan.layer_dir, plan.control_mask_mp4,
                                                    vmu::_list_sorted_mask_frames(plan.source_masks_dir),
                                                    quadmask_key(plan), encode_quadmask);
  });
}

void log_affected_region(const RunPlan& plan) {
  if (plan.rects.any_rects && plan.rects.kf_animated) {
    std::size_t tracks = 0;
    std::size_t total_keys = 0;
    for (const auto& track : plan.layer->effect_rect_keyframes) {
      // Adds 1 for a track that holds keys and 0 for an empty one: tracks of 3, 0 and 2 keys are
      // logged as 2 tracks with 5 keyframes.
      tracks += !track.empty();
      total_keys += track.size();
    }
    logger()->info("{}: layer {} animated effect rects ({} track(s), {} total keyframes, {} frames)", ENGINE_LABEL,
                   plan.layer_id, tracks, total_keys, plan.rects.effect_rects_per_frame.size());
  } else if (plan.rects.any_rects) {
    logger()->info("{}: layer {} using {} user-drawn effect rect(s) for affected region", ENGINE_LABEL, plan.layer_id,
                   plan.rects.effect_rects_static.size());
  } else {
    logger()->info("{}: layer {} no effect rects -- falling back to {}-px dilation halo", ENGINE_LABEL, plan.layer_id,
                   plan.args.dilate_px);
  }
}

}  // namespace

// Expects the plate phase to be running already and leaves the quad-mask phase open; run_passes
// finishes it. A plate that is a video is not encoded here.
void encode_inputs(RunPlan& plan) {
  if (plan.model_asset->asset_type != "video") encode_plate_movie(plan);
  plan.phase->finish(plan.ph_plate);
  plan.ctx->check_cancel();
  plan.phase->begin(plan.ph_quadmask);

  // Must come before the quad-mask is encoded, because the size goes into both its cache key and
  // the movie.
  if (plan.crop_box) plan.quadmask_target = plan.sample_wh_for_crop;
  // Also ahead of the encoding: the growth and the key both read the reference size that this
  // sets.
  measure_plate(plan);
  encode_quadmask_movie(plan);
  log_affected_region(plan);
  plan.ctx->check_cancel();
  // The number of selected masks becomes the run's length, from which run_passes fits the window
  // and checks the delivered frames.
  plan.n_real = static_cast<long long>(plan.selected.frames.size());
}

}  // namespace twk::inpaint_jobs::detail
