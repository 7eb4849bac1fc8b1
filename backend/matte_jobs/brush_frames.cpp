// After a trimap brush stroke: the stroked frames' new raw MEMatte alpha
// published into the layer's smoothed copies and R remade on them; and the
// follower that makes R behind a layer's smoothing frame by frame.

#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "app/image/alpha_publish.hpp"
#include "app/image/matte_review/strands_mix_layer.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/names.hpp"
#include "app/trimap_brush_work.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/errors.hpp"

namespace twk::matte_jobs {

namespace ts = app::temporal_smoothing;

namespace {

// Returns while this brush recompute is still the current one.
void check_current(ProgressContext& ctx) {
  // A stroke that has been overtaken leaves through an exception, so each call to this is a point
  // where the work can stop. A context without brush parameters passes an empty Json.
  app::trimap_brush_work::check_current(ctx, ctx.trimap_brush_params().value_or(Json()));
}

// An existing folder is not an error. A failure is rethrown as OSError with the path in its text,
// in place of the library's filesystem_error.
void make_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("Could not create " + folder.string() + ": " + ec.message(), ec);
}

}  // namespace

// Copies are replaced one by one in the order of `disks`, and a failure keeps those already
// written. R is remade only after the last copy, so it never runs on a partly published stroke.
// With a published smoothing of 0 the copies are left alone and only R is remade.
void MattingPipelinesMixin::_publish_brush_frame(const ClipEntry& clip, const Layer& layer,
                                                 const std::vector<long long>& disks, ProgressContext& ctx,
                                                 const std::shared_ptr<app::edit_history::EditLease>& lease) {
  check_current(ctx);
  if (published_smoothing(clip, layer) != 0) {
    // The Soft and R read the smoothed copies: a stroked frame's copy is its
    // raw alpha until a later smoothing of that frame replaces it.
    const stdfs::path mematte_dir =
        stdfs::path(clip.root_path) / clip_layout::alpha_layer_subdir("mematte", layer.object_id);
    const ts::FrameMap mattes = detail::list_sequence(mematte_dir);
    const stdfs::path smoothed = ts::smoothed_dir(mematte_dir);
    // Needed when the smoothed folder is gone; it is created even if `disks` is empty.
    make_folder(smoothed);
    for (const long long disk : disks) {
      check_current(ctx);
      const auto matte = mattes.find(disk);
      if (matte == mattes.end()) {
        throw KeyError("No MEMatte frame " + std::to_string(disk) + " in " + mematte_dir.string());
      }
      // IMREAD_UNCHANGED keeps a 16-bit alpha at full depth; the default flag would convert it to
      // 8-bit colour.
      const cv::Mat alpha = cv::imread(matte->second.string(), cv::IMREAD_UNCHANGED);
      if (alpha.empty()) throw RuntimeError("Unreadable brush alpha: " + matte->second.string());
      // Declared inside the loop so that the guard is held for one write only: it is taken after
      // the slow read and released before the next frame's check. Without a lease there is no
      // lock.
      std::unique_lock<std::mutex> publication;
      if (lease) publication = lease->publishing();
      if (!app::alpha_publish::publish_alpha_frame(smoothed / app::names::seq_name(smoothed, disk, "png"), alpha)) {
        throw RuntimeError("Could not publish brush frame " + std::to_string(disk));
      }
    }
  }
  check_current(ctx);
  detail::_remake_r(clip, layer, disks, ctx, lease);
}

// Returns null when there is nothing to follow: smoothing is off, no target frame has a plate, or
// the layer has no mix.
std::unique_ptr<detail::FollowR> MattingPipelinesMixin::_r_behind_smoothing(
    const ClipEntry& clip, const SegSession& /*session*/, const Layer& layer, const Json& radius,
    const std::optional<std::vector<long long>>& disks, ProgressContext& ctx,
    const std::shared_ptr<app::edit_history::EditLease>& lease) {
  const long long r = ts::clamp_radius(radius);
  if (r == ts::OFF) return nullptr;
  const detail::SmoothPlan plan = _smooth_plan(clip, layer, r, disks);
  std::vector<long long> frames;
  // Smoothing can reach frames whose plate is missing, and R is not made for those. With radius 1
  // and frame 1002 the targets are 1001 to 1003; if only 1001 and 1002 have plates, the follower
  // gets those two.
  for (const long long disk : plan.targets) {
    if (plan.plates.contains(disk)) frames.push_back(disk);
  }
  if (frames.empty()) return nullptr;
  std::optional<app::matte_review::strands_mix::LayerMix> mix =
      app::matte_review::strands_mix::layer_mix(clip.root_path, layer.object_id);
  if (!mix) return nullptr;
  detail::RCheck check = detail::_r_check(ctx);
  // Must be read before `mix` is moved into the settings below.
  stdfs::path hand_dir = ts::layer_mematte_dir(mix->mematte_dir);
  // The settings hold the context by plain pointer, so `ctx` has to outlive the returned follower.
  return std::make_unique<detail::FollowR>(clip.root_path, layer.object_id,
                                           app::matte_review::follow_r::FollowSettings{
                                               .matte_mode = "continue",
                                               .ctx = &ctx,
                                               .carry = std::move(mix),
                                               .only = std::move(frames),
                                               .lease = lease,
                                               .check = std::move(check),
                                               .hand_dir = std::move(hand_dir)});
}

}  // namespace twk::matte_jobs
