// Temporal smoothing of a layer's MEMatte alpha: the plan the smoothing, its
// flow read-ahead and R behind it share, the smoothing request through the
// matting host, and the one flow read-ahead a pipeline service holds.

#include <algorithm>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "app/clip/layer_masks.hpp"
#include "app/frame_naming.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/progress_texts.hpp"
#include "app/result_age.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::matte_jobs {

namespace ts = app::temporal_smoothing;

namespace detail {

// Maps disk numbers to files by looking at the folder itself. A missing folder gives an empty map,
// and files with another extension or without a disk number are passed over.
ts::FrameMap list_sequence(const stdfs::path& folder) {
  ts::FrameMap frames;
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return frames;
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting decides which file wins when two share a disk
  // number: the later path overwrites the earlier one, for example `.png` over `.exr` with the
  // same stem.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string ext = text::lower(file.extension().string());
    if (ext != ".png" && ext != ".exr" && ext != ".tif" && ext != ".tiff") continue;
    if (const auto disk = app::frame_naming::parse_disk_number(file.filename().string())) frames[*disk] = file;
  }
  return frames;
}

}  // namespace detail

namespace {

// Every disk d + k of `disks` (|k| <= r) that the mattes hold, ascending, once.
std::vector<long long> reach(const std::vector<long long>& disks, long long r, const ts::FrameMap& mattes) {
  // The set removes overlaps between neighbouring disks and sorts the result. Disk 1005 with r = 2
  // gives 1003 to 1007; disk 1001 with r = 1 gives 1001 and 1002 when there is no matte 1000.
  std::set<long long> out;
  for (const long long d : disks) {
    for (long long k = -r; k <= r; ++k) {
      if (mattes.count(d + k) > 0) out.insert(d + k);
    }
  }
  return {out.begin(), out.end()};
}

stdfs::path flow_dir_of(const std::string& root) { return clip_layout::smooth_flow_dir(root); }

}  // namespace

// Given disks are used as the changed frames; without them the plan works out itself which frames
// need smoothing. Empty `targets` is the sign to callers that there is nothing to do.
detail::SmoothPlan MattingPipelinesMixin::_smooth_plan(const ClipEntry& clip, const Layer& layer, long long r,
                                                       const std::optional<std::vector<long long>>& disks) {
  detail::SmoothPlan plan;
  plan.mematte_dir =
      stdfs::path(clip.root_path) / clip_layout::alpha_layer_subdir(detail::SMOOTH_BASE_ENGINE, layer.object_id);
  plan.mattes = detail::list_sequence(plan.mematte_dir);
  std::vector<long long> wanted;
  if (disks) {
    wanted = *disks;
  } else {
    std::vector<long long> all;
    for (const auto& [disk, file] : plan.mattes) all.push_back(disk);
    // Copies already published at this radius are redone only where they are stale against the
    // mattes. At another radius every copy was averaged differently, so all disks are taken.
    if (published_smoothing(clip, layer) == r) {
      wanted = app::result_age::stale_disks(ts::smoothed_dir(plan.mematte_dir), all, {plan.mematte_dir});
    } else {
      wanted = all;
    }
  }
  // A matte feeds the average of each neighbour within r, so a changed frame makes those
  // neighbours targets too.
  plan.targets = reach(wanted, r, plan.mattes);
  // The plates are listed only when something will be smoothed, which spares a directory scan for
  // an empty plan.
  if (!plan.targets.empty()) {
    const std::optional<std::string> plates = clip.model_frames_dir();
    if (plates) plan.plates = detail::list_sequence(*plates);
  }
  return plan;
}

// Runs plan, request, wait for the read-ahead and host call in that order, and returns the disks
// the request covered. An empty result means the radius is off or nothing needed smoothing; a
// cancel leaves as an exception.
std::vector<long long> MattingPipelinesMixin::_smooth_layer(const ClipEntry& clip, const SegSession& session,
                                                            Layer& layer, const Json& radius,
                                                            const std::optional<std::vector<long long>>& disks,
                                                            ts::PlateSize size, ProgressContext& ctx,
                                                            const detail::SmoothCallbacks& callbacks) {
  const long long r = ts::clamp_radius(radius);
  if (r == ts::OFF) return {};
  const detail::SmoothPlan plan = _smooth_plan(clip, layer, r, disks);
  if (plan.targets.empty()) return {};

  // Removed when the request has ended, whichever way it ended.
  const fs::TempDir temp("tarnwick_smooth_");
  // The marks maps live inside the temporary folder, so `temp` has to stay in scope until the host
  // call below has returned.
  const stdfs::path marks_folder = temp.path() / "trimap_marks";
  stdfs::create_directories(marks_folder);
  ts::LayerRequestArgs args{.plates = plan.plates,
                            .mematte_dir = plan.mematte_dir,
                            .mattes = plan.mattes,
                            .targets = plan.targets,
                            .radius = r};
  args.rect = detail::_smoothing_window(layer, size);
  args.size = size;
  args.cache_dir = flow_dir_of(clip.root_path);
  // The targets are widened a second time because averaging them reads mattes beyond them. Disk
  // 1005 with r = 2 has targets 1003 to 1007, whose averages read 1001 to 1009, and marks on all
  // of those count.
  args.painted = detail::_marks_maps_of(session, layer, clip, reach(plan.targets, r, plan.mattes), size,
                                        marks_folder, plan.mematte_dir);
  Json request = ts::layer_request(args);
  if (request.empty()) return {};

  ctx.check_cancel();
  ctx.status(app::progress_texts::smoothing_of(layer.name));
  // Taking the handle empties the slot before the wait, so a cancel thrown from the wait leaves no
  // read-ahead held. Waiting first lets the request find the pairs already in `cache_dir`.
  if (const auto ahead = _take_flow_ahead(clip)) ahead->wait([&ctx] { ctx.check_cancel(); });
  if (const auto cancel_file = ctx.trimap_cancel_file(); cancel_file && !cancel_file->empty()) {
    request["cancel_file"] = *cancel_file;
  }

  // Read from the request rather than the plan, because the progress count below is used as an
  // index into this list.
  std::vector<long long> written;
  for (const auto& disk : request["targets"]) written.push_back(disk.get<long long>());
  engine_link::ProgressCallback on_progress;
  if (callbacks.progress || callbacks.frames_done) {
    // The count sits behind a shared pointer so that copies of the callback advance the same one.
    auto handed = std::make_shared<std::size_t>(0);
    on_progress = [written, handed, callbacks](long long done, long long total, const std::string&) {
      if (callbacks.progress) callbacks.progress(done, total);
      // A repeated or lower count hands out nothing, so each disk is passed on once. Counts of 2,
      // 2 and 5 hand out entries 0 to 1, then nothing, then 2 to 4.
      if (!callbacks.frames_done || done <= static_cast<long long>(*handed)) return;
      // Keeps the slice inside the list should the reported count exceed it.
      const std::size_t end = std::min(static_cast<std::size_t>(done), written.size());
      if (end > *handed) {
        callbacks.frames_done(std::vector<long long>(written.begin() + static_cast<std::ptrdiff_t>(*handed),
                                                     written.begin() + static_cast<std::ptrdiff_t>(end)));
      }
      *handed = static_cast<std::size_t>(done);
    };
  }
  service_._get_matting_service().temporal_smooth(request, on_progress);
  // A cancel that arrived during the host call still throws here, so the disks are not returned as
  // finished.
  ctx.check_cancel();
  return written;
}

// ---- The flow read-ahead slot

void MattingPipelinesMixin::_start_flow_beside_run(const ClipEntry& clip, const Layer& layer, const Json& radius,
                                                   const std::vector<long long>& disks, ts::PlateSize size) {
  const long long r = ts::clamp_radius(radius);
  if (r == ts::OFF) return;
  const detail::SmoothPlan plan = _smooth_plan(clip, layer, r, disks);
  if (plan.targets.empty()) return;
  const auto window = detail::_smoothing_window(layer, size);
  ts::LayerRequestArgs args{.plates = plan.plates,
                            .mematte_dir = plan.mematte_dir,
                            .mattes = plan.mattes,
                            .targets = plan.targets,
                            .radius = r};
  args.rect = window;
  args.size = size;
  args.cache_dir = flow_dir_of(clip.root_path);
  // Built only for its `pairs`; the marks maps are left out and nothing is sent to the host here.
  const Json request = ts::layer_request(args);
  if (request.empty()) return;
  // Must come before the new start, since stopping also clears the held clip's flow folder, which
  // may be the very folder the new child writes to.
  _stop_flow_ahead();
  auto handle = ts::FlowAhead::start(request.value("pairs", Json::array()), size, args.cache_dir);
  if (handle) _flow_ahead.emplace(clip.root_path, std::move(handle));
}

// Starts flow for the whole in/out range before any matte exists, which is why it works from
// plates and not from a smoothing plan. The held read-ahead is stopped first, even when the radius
// turns out to be off.
void MattingPipelinesMixin::start_smooth_flow(const ClipEntry& clip, SegSession& session,
                                              const std::optional<std::vector<Json>>& selected_layer_ids,
                                              const Json& radius) {
  _stop_flow_ahead();
  if (ts::clamp_radius(radius) == ts::OFF) return;
  const stdfs::path flow_dir = flow_dir_of(clip.root_path);
  // Stopping cleared only the folder of the clip that was held; this one may still have pairs from
  // an earlier job.
  ts::clear_flow(flow_dir);

  std::optional<std::pair<long long, long long>> in_out;
  if (clip.in_out_range) in_out.emplace(clip.in_out_range->in_point, clip.in_out_range->out_point);
  const long long frame_count = clip.input_asset ? clip.input_asset->frame_count : 0;
  const auto range = app::layer_masks::expected_clip_frame_range(in_out, frame_count);
  if (!range) return;
  const long long start = app::frame_naming::clip_start_frame(clip.start_frame);
  std::vector<long long> wanted;
  // The end of the range is exclusive. A range of (0, 10) with start 1001 gives disks 1001 to
  // 1010.
  for (long long d = app::frame_naming::to_disk_number(range->first, start);
       d < app::frame_naming::to_disk_number(range->second, start); ++d) {
    wanted.push_back(d);
  }

  const std::optional<std::string> plates = clip.model_frames_dir();
  const ts::FrameMap frames = plates ? detail::list_sequence(*plates) : ts::FrameMap{};
  if (frames.empty()) return;
  // The first plate is read just for its height and width; the size is then used for every layer's
  // window and for the child.
  const cv::Mat first = cv::imread(frames.begin()->second.string(), cv::IMREAD_UNCHANGED);
  if (first.empty()) return;
  const ts::PlateSize size{first.rows, first.cols};

  Json jobs = Json::array();
  std::set<std::string> seen;
  for (Layer* layer : detail::_matting_input_layers(session, selected_layer_ids)) {
    const Json layer_jobs =
        ts::flow_jobs(frames, wanted, detail::_smoothing_window(*layer, size), size, flow_dir);
    for (const Json& job : layer_jobs) {
      const std::string path = job["job"]["path"].get<std::string>();
      // Layers can ask for the same flow file, so a job is queued only the first time its path
      // appears.
      if (seen.insert(path).second) jobs.push_back(job);
    }
  }
  auto handle = ts::FlowAhead::start(jobs, size, flow_dir);
  if (handle) _flow_ahead.emplace(clip.root_path, std::move(handle));
}

// Roots are compared as plain text, so another spelling of the same folder does not match. On a
// match the slot is emptied and the caller becomes responsible for waiting on or stopping the
// handle.
std::shared_ptr<ts::FlowAhead> MattingPipelinesMixin::_take_flow_ahead(const ClipEntry& clip) {
  if (!_flow_ahead || _flow_ahead->first != clip.root_path) return nullptr;
  auto handle = std::move(_flow_ahead->second);
  _flow_ahead.reset();
  return handle;
}

void MattingPipelinesMixin::_stop_flow_ahead() {
  auto held = std::exchange(_flow_ahead, std::nullopt);
  if (!held) return;
  // The child is stopped before its folder is cleared, otherwise it could write pairs into the
  // folder again afterwards.
  held->second->stop();
  ts::clear_flow(flow_dir_of(held->first));
}

// The clip's folder is cleared even when the slot is empty or holds another clip's read-ahead,
// which then keeps running.
void MattingPipelinesMixin::drop_smooth_flow(const ClipEntry& clip) {
  if (const auto handle = _take_flow_ahead(clip)) handle->stop();
  ts::clear_flow(flow_dir_of(clip.root_path));
}

}  // namespace twk::matte_jobs
