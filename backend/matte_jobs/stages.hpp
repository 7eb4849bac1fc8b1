#pragma once
// What follows MEMatte on a layer, internal to the library: R following or
// remade behind new frames, the smoothing window and the frames a smoothing
// covers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/image/matte_review/follow_r.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/progress.hpp"

namespace twk::matte_jobs {

// ---- Stages after MEMatte

namespace detail {

// The one window the layer is smoothed in (none: the whole plate): the
// smoothing module's window round the layer's crop windows at `size`
// (height, width).
std::optional<Box> _smoothing_window(const Layer& layer, std::pair<long long, long long> size);

struct FollowOptions {
  long long temporal_smoothing = 0;
  // The first and last disk number the run is about to write.
  std::optional<std::pair<long long, long long>> expected;
};
// A new follower of the layer's R behind its new MEMatte frames; `ctx`
// outlives it.
std::unique_ptr<FollowR> _follow_r_for(const ClipEntry& clip, const SegSession& session, const Layer& layer,
                                       std::string_view matte_mode, ProgressContext& ctx,
                                       const FollowOptions& options = {});

// A stage's `progress` below is told (done, total) over the layer's frames.

// Starts the follower and, unless it refuses (one info line, R left as it
// is), makes R with the strands status shown.
void _finish_follow(FollowR& follower, const Layer& layer, ProgressContext& ctx,
                    const Progress& progress = {});
// Remakes R on `disks` at once, stopping as the job or the brush work says;
// the frames the remake reports. 0 for no disks, with no stop check and no status.
long long _remake_r(const ClipEntry& clip, const Layer& layer, const std::vector<long long>& disks,
                    ProgressContext& ctx, const std::shared_ptr<app::edit_history::EditLease>& lease,
                    const Progress& progress = {});

// The check R work calls per frame (the disk is not looked at); it raises to stop.
using RCheck = std::function<void(long long disk)>;
// A check bound to `ctx`, which outlives it: the brush work's check_current
// when the context has brush parameters (an empty map too), else check_cancel.
RCheck _r_check(ProgressContext& ctx);
// Whether the job is the trimap brush's single-frame fast path.
bool _fast_frame(const ProgressContext& ctx);

// A follower that carries the layer's published mix onto just `disks` (read
// from `source_dir`); none for no disks, a brush fast frame, a layer with
// published smoothing (its R comes behind the smoothing) or without a mix.
std::unique_ptr<FollowR> _carry_r_for(const ClipEntry& clip, const SegSession& session, const Layer& layer,
                                      ProgressContext& ctx,
                                      const std::shared_ptr<app::edit_history::EditLease>& lease,
                                      const std::vector<long long>& disks,
                                      const std::optional<stdfs::path>& source_dir);

// The per-frame progress weight (smoothing units, R units) of what follows
// MEMatte on the layer in a one-stage run. A review that cannot be read counts
// as no published smoothing.
std::pair<long long, long long> _one_stage_tail(const ClipEntry& clip, const Layer& layer,
                                                const ProgressContext& ctx);

}  // namespace detail

// ---- Temporal smoothing

namespace detail {

// The engine whose per-layer alpha folder holds a layer's MEMatte frames.
inline constexpr std::string_view SMOOTH_BASE_ENGINE = "mematte";
// The pictures of a folder by disk number (a later name of one disk wins).
std::map<long long, stdfs::path> list_sequence(const stdfs::path& folder);

// What one layer's smoothing covers at a radius.
struct SmoothPlan {
  stdfs::path mematte_dir;
  std::map<long long, stdfs::path> mattes;  // disk -> MEMatte frame
  std::vector<long long> targets;           // ascending, each in the mattes
  std::map<long long, stdfs::path> plates;  // disk -> model frame; empty without targets
};

}  // namespace detail

}  // namespace twk::matte_jobs
