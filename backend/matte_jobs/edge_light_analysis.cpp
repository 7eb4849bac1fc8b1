// The Edge Light run's layer analysis, made once and run ahead on the
// read-ahead thread while the host works on earlier layers: a layer's masks
// summarised, the frames outside its coverage, and the spans still to compute.

#include <fmt/format.h>

#include "app/continue_plan.hpp"
#include "app/frame_naming.hpp"
#include "app/names.hpp"
#include "app/run_mode.hpp"
#include "backend/matte_jobs/edge_light_run.hpp"
#include "backend/matte_jobs/planning.hpp"

namespace twk::matte_jobs::detail {

// The marker written before a layer's pass and the mask_frames of its completion marker are both
// built from this object, so a key changed here changes both.
Json EdgeLightCandidate::marker_fields() const {
  return Json{{"params_hash", params_hash},
              {"settings_hash", settings_hash},
              {"kept_frame_fps", kept_frame_fps},
              {"frame_fps", frame_fps},
              {"lowered", lowered}};
}

// Reads layer_mask_dir and start_frame from the run, so gather_layer sets both for its layer
// before it asks for a path. A frame name without a number is treated as start_frame.
stdfs::path EdgeLightRun::_layer_mask_path(const std::string& fname) const {
  namespace naming = app::frame_naming;
  const long long disk = naming::parse_disk_number(fname).value_or(start_frame);
  const long long number = naming::to_disk_number(naming::to_array_index(disk, start_frame), start_frame);
  return layer_mask_dir / app::names::seq_name(layer_mask_dir, number, "png");
}

namespace {

// A span list as the log shows it: "[(3, 7), (12, 15)]".
std::string spans_text(const std::vector<Span>& spans) {
  std::string text = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    text += fmt::format("{}({}, {})", i == 0 ? "" : ", ", spans[i].first, spans[i].second);
  }
  return text + "]";
}

}  // namespace

// Works on positions in frame_names, not disk numbers, and hands back nothing when no mask has
// content. The run itself is only read; of the candidate, just beyond is written here.
AnalysisRecord EdgeLightRun::_analyse(EdgeLightCandidate& cand, const std::function<void()>& should_stop) const {
  const Layer& layer = *cand.layer;
  ProgressContext* context = ctx;
  // Joins the read-ahead's own stop test with the run's cancel, so either one ends the mask
  // reading between steps.
  const auto stop = [&should_stop, context] {
    should_stop();
    context->check_cancel();
  };
  const std::string& policy = cand.mask_policy;
  const std::string& clip_name = clip->name;
  const MaskReader read = [&policy, &clip_name](long long mask_i,
                                                const stdfs::path& mask_path) -> std::optional<cv::Mat> {
    std::error_code error;
    // A missing mask file is reported as no mask rather than as an error, and the error_code form
    // keeps a failed lookup from throwing.
    if (!stdfs::exists(mask_path, error)) return std::nullopt;
    return _read_edge_light_mask_image(mask_path.string(), policy, clip_name, mask_i);
  };
  auto [summary, mask_names] = _summarise_layer_masks(cand.paths, read,
                                                      {.plate = {plate_height, plate_width},
                                                       .preprocess = _normalize_mask_preprocess(mask_preprocess),
                                                       .erode = erode,
                                                       .dilate = dilate,
                                                       .should_stop = stop});
  // Set before the empty return, because the pass drops frames beyond coverage even for a layer
  // whose masks are all empty.
  cand.beyond = beyond_coverage(summary, frame_names);
  if (summary.empty()) return std::nullopt;

  const auto [first, last] = mask_coverage_range(summary);
  // The whole coverage is one span to begin with. A fresh run, a stale layer and a layer with
  // nothing covered all keep it.
  EdgeLightAnalysis rec{.summary = std::move(summary),
                        .mask_names = std::move(mask_names),
                        .first = first,
                        .last = last,
                        .spans = {{first, last}}};
  if (run_mode == app::run_mode::CONTINUE && !cand.stale) {
    // The clip's own folder: frames this run has written locally count only once synced.
    std::set<long long> covered = app::continue_plan::alpha_coverage(
        alpha_root / app::names::name("layer", layer.object_id), 0, 0, MAX_DISK_NUMBER);
    // After an interrupted pass, a file on disk counts as covered only if the marker listed it as
    // done; the others become holes again.
    if (cand.trusted) std::erase_if(covered, [&](long long disk) { return !cand.trusted->contains(disk); });
    rec.kept_disks = covered;
    std::set<long long> covered_positions;
    for (std::size_t i = 0; i < frame_names.size(); ++i) {
      const auto disk = app::frame_naming::parse_disk_number(frame_names[i]);
      if (disk && covered.contains(*disk)) covered_positions.insert(static_cast<long long>(i));
    }
    if (!covered_positions.empty()) {
      rec.spans.clear();
      for (const auto& segment : app::continue_plan::continue_segments(covered_positions, first, last, "forward")) {
        // A segment with an anchor starts one past it: anchor 4 and end 9 give (5, 9), while
        // anchor 9 and end 9 give nothing. If no segment is left, the pass takes its already
        // covered branch.
        const long long lo = segment.anchor ? *segment.anchor + 1 : segment.start;
        if (segment.end >= lo) rec.spans.emplace_back(lo, segment.end);
      }
      logger()->info("Edge Light continue: layer {} has {} covered frame(s), {} hole(s) {}", layer.object_id,
                     covered_positions.size(), rec.spans.size(), spans_text(rec.spans));
    }
  }
  // Both ends of a span count, so (3, 7) and (12, 15) plan 5 + 4 = 9 frames.
  for (const auto& [lo, hi] : rec.spans) rec.planned += hi - lo + 1;
  return rec;
}

}  // namespace twk::matte_jobs::detail
