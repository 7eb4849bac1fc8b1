// The per-object trimap run's look ahead and progress: each layer's masks
// read, summarised and planned into the frames to compute while the layer
// before it is matted, and the run's one progress bar in work units per layer
// and stage with the relays handed to the host, the smoothing and R.

#include <algorithm>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "app/frame_naming.hpp"
#include "app/image/frame_io.hpp"
#include "app/names.hpp"
#include "app/twk_text.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "backend/matte_jobs/trimap_run.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {

// ---- The analysis read ahead

std::optional<cv::Mat> TrimapRun::_read(long long /*mask_i*/, const stdfs::path& mask_path) {
  // With an error code the check does not throw, so a path that cannot be examined counts as a
  // missing mask.
  std::error_code ec;
  if (!stdfs::exists(mask_path, ec)) return std::nullopt;
  std::optional<cv::Mat> mask = app::frame_io::read_mask_u8(mask_path);
  if (!mask) return std::nullopt;
  cv::Mat binary;
  // The cut is strict: 10 becomes 0 and 11 becomes 255, so faint values do not count as the
  // object.
  cv::threshold(*mask, binary, 10, 255, cv::THRESH_BINARY);
  return binary;
}

void TrimapRun::_stop(const std::function<void()>& should_stop) const {
  // The caller's own stop is asked first, before waiting on the gate. The cancel check then runs
  // while the gate is held, so a closed gate ends the analysis as well.
  should_stop();
  gate->hold([this] {
    ctx->check_cancel();
    return 0;
  });
}

namespace {

// The positions of `todo` whose input name tells an array index among `only`.
std::vector<long long> regenerate_filter(const std::vector<long long>& todo, const std::vector<Json>& only,
                                         const std::vector<std::string>& names, long long sf) {
  std::set<long long> wanted;
  // Going through a set makes duplicate indices harmless. An empty `only` leaves the set empty, so
  // nothing is kept.
  for (const Json& index : only) wanted.insert(values::to_int(index));
  std::vector<long long> kept;
  for (const long long position : todo) {
    const auto index = app::frame_naming::parse_array_index(names.at(static_cast<std::size_t>(position)), sf);
    // A name that yields no array index is dropped even though its frame was due.
    if (index && wanted.contains(*index)) kept.push_back(position);
  }
  return kept;
}

}  // namespace

std::optional<TrimapAnalysis> TrimapRun::_analyse(TrimapCandidate& cand,
                                                  const std::function<void()>& should_stop) const {
  const auto stop = [this, &should_stop] { _stop(should_stop); };
  // The same stop check is handed to the mask reading, so a long layer can be abandoned between
  // its masks instead of only at the end.
  auto [summary, mask_names] = _summarise_layer_masks(
      cand.paths, &TrimapRun::_read,
      {.plate = {h_img, w_img}, .preprocess = mask_preprocess, .should_stop = stop});

  // A keyer's frame counts wherever it left a mask file, black or not.
  if (keyed_masks.contains(cand.object_id)) {
    std::vector<bool> present;
    present.reserve(mask_names.size());
    for (const auto& name : mask_names) present.push_back(name.has_value());
    // Presence of a file replaces the content flags, while the boxes measured from the pixels are
    // carried over unchanged.
    summary = MaskSummary(std::move(present), summary.boxes());
  }
  // A layer without a counted frame yields no plan, but the frames beyond its coverage are still
  // recorded on the candidate for the caller.
  if (summary.empty()) {
    cand.beyond = beyond_coverage(summary, input_names);
    return std::nullopt;
  }
  // One rule for a frame whose mask holds nothing (the track lost the object
  // there), between the masks as before or after them: no matte is made for
  // it, and what an earlier run left there goes as it goes beyond coverage.
  const std::vector<bool>& flags = summary.nonempty();
  cand.beyond.emplace();
  for (std::size_t i = 0; i < input_names.size(); ++i) {
    // A position past the end of the flags counts as empty, so input frames without an entry are
    // listed as well.
    if (i >= flags.size() || !flags[i]) cand.beyond->push_back(input_names[i]);
  }

  const auto [first, last] = mask_coverage_range(summary);
  const stdfs::path layer_alpha = alpha_server / app::names::name("layer", cand.object_id);
  // The coverage range includes its last frame, hence the + 1 for the end of the copy.
  const std::vector<std::string> range(input_names.begin() + first, input_names.begin() + last + 1);
  std::vector<long long> todo;
  // No value means that the whole range has to be computed, whereas an empty list means that no
  // position is uncovered.
  const std::optional<std::vector<long long>> uncovered = _uncovered_positions(range, layer_alpha, matte_mode);
  if (uncovered) {
    // The positions found are relative to the start of the range. With first = 2, uncovered
    // positions 3 and 4 become input positions 5 and 6, which is what the flags and input_names
    // are indexed by.
    for (const long long position : *uncovered) todo.push_back(position + first);
    const std::string label =
        app::twk_text::not_text("Object " + std::to_string(cand.object_id) + " (" + cand.name + ")");
    // Takes the shifted positions and replaces them with its own answer, so it has to run after
    // the shift. Record options that are null are passed on as absent.
    todo = _stale_trimap_positions(
        todo, first, last,
        {.result_dir = layer_alpha,
         .mask_dir = cand.mask_age_dir,
         .hint_dir = cand.hint_dir,
         .names = input_names,
         .engine = engine,
         .options = record_options.is_null() ? std::nullopt : std::optional<Json>(record_options),
         .label = label});
  } else {
    // Fills the list with each position of the range: first = 2 and last = 6 give 2, 3, 4, 5, 6.
    todo.resize(static_cast<std::size_t>(last - first + 1));
    std::iota(todo.begin(), todo.end(), first);
  }
  // Comes after both branches, because either can bring in a frame inside the range whose mask
  // holds nothing.
  std::erase_if(todo, [&flags](long long position) { return !flags[static_cast<std::size_t>(position)]; });
  // An unset filter keeps the plan as it is; a filter that is set but empty clears it.
  if (regenerate_only) todo = regenerate_filter(todo, *regenerate_only, input_names, sf);

  // Comes last so that only frames still planned are compared, and it applies only when the base
  // is kept and a local margin is given.
  if (keep_trimap_base && local_margin && !todo.empty()) {
    should_stop();
    // The comparison works on the live session and layer, so it runs while the gate is held. The
    // stop is asked just before, so an ending run does not go on to wait here.
    const std::set<long long> left = gate->hold([&] {
      return _positions_the_marks_leave(*session, *cand.layer, input_names, todo, clip, {h_img, w_img},
                                        {.alpha_dir = cand.alpha_dir,
                                         .mask_paths = cand.paths,
                                         .mask_preprocess = mask_preprocess});
    });
    if (!left.empty()) {
      logger()->info("Object {} ({}): trimap unchanged on {} of {} frame(s); their result stays", cand.object_id,
                     cand.name, left.size(), todo.size());
      // Set only when at least one frame was left alone; otherwise the candidate's count is not
      // touched.
      cand.unchanged = static_cast<long long>(left.size());
      std::erase_if(todo, [&left](long long position) { return left.contains(position); });
    }
  }

  const long long span = last - first + 1;
  if (static_cast<long long>(todo.size()) < span) {
    logger()->info("Object {} ({}) continue: {} of {} frame(s) already current", cand.object_id, cand.name,
                   span - static_cast<long long>(todo.size()), span);
  }
  return TrimapAnalysis{.summary = std::move(summary),
                        .mask_names = std::move(mask_names),
                        .first = first,
                        .last = last,
                        .todo = std::move(todo)};
}

// ---- The progress plan

TrimapProgress::TrimapProgress(ProgressContext& ctx, long long stages, const std::vector<long long>& on_disk,
                               const std::vector<std::pair<long long, long long>>& tails)
    : stages_(stages), frame_units_(stages > 1 ? 1 : MEMATTE_FRAME_UNITS) {
  for (std::size_t i = 0; i < on_disk.size(); ++i) {
    // A run of several stages ignores the tails. With one stage the lookup is checked, so fewer
    // tails than layers throws.
    const auto tail = stages_ > 1 ? std::pair<long long, long long>{0, 0} : tails.at(i);
    tails_.push_back(tail);
    weights_.push_back(stages_ > 1 ? stages_ : MEMATTE_FRAME_UNITS + MEMATTE_SYNC_UNITS + tail.first + tail.second);
    frames_by_layer_.push_back(on_disk[i]);
    // A layer's work is its frame count times its weight. Layers of 4, 40 and 0 frames at weight
    // 26 give 104, 1040 and 0, so the bar opens at 1144 units and 44 frames.
    work_by_layer_.push_back(on_disk[i] * weights_.back());
  }
  const long long work = std::accumulate(work_by_layer_.begin(), work_by_layer_.end(), 0LL);
  const long long frames = std::accumulate(frames_by_layer_.begin(), frames_by_layer_.end(), 0LL);
  // The bar is opened once the totals are known. Only a pointer to it is kept, so it has to
  // outlive this plan.
  bar_ = &ctx.bar(static_cast<double>(work), frames);
}

void TrimapProgress::_plan(std::size_t index, long long frames, long long work) {
  // Replaces one layer's share once its real plan is known and sums all layers again, so repeating
  // a call does not add up. Frames and work are given separately because a layer may have no
  // frames left and still have work in later stages.
  frames_by_layer_.at(index) = frames;
  work_by_layer_.at(index) = work;
  bar_->set_total(static_cast<double>(std::accumulate(work_by_layer_.begin(), work_by_layer_.end(), 0LL)),
                  std::accumulate(frames_by_layer_.begin(), frames_by_layer_.end(), 0LL));
}

Progress TrimapProgress::_stage_progress(long long n, long long stage, long long offset) const {
  // Copying the bar pointer keeps the relay independent of this object, so it needs only the bar
  // to stay alive.
  app::progress_context::Bar* bar = bar_;
  // Each stage takes n units of the layer's section: stage 2 of 3 frames with offset 0 covers
  // units 6 to 9. A negative offset shifts the stages down when earlier ones are skipped.
  return [bar, n, stage, offset](long long done, long long total) {
    bar->set_in_section_fraction(static_cast<double>(done), static_cast<double>(total),
                                 static_cast<double>(offset + stage * n), static_cast<double>(n));
  };
}

Progress TrimapProgress::_progress(std::vector<std::string> names, PassMarks* marks,
                                   FramesDone frames_done) const {
  // The counter is shared, so copies of the returned callback continue from the same point instead
  // of handing out the same frames again.
  auto given = std::make_shared<std::size_t>(0);
  // Holds this object and the marks by pointer, so both must outlive the callback.
  return [this, names = std::move(names), marks, frames_done = std::move(frames_done), given](long long done,
                                                                                           long long /*total*/) {
    // With 10 units per frame and 5 frames behind, done = 3 puts the bar at 30 units and shows
    // frame 8.
    bar_->set_in_section(static_cast<double>(done * frame_units_), frames_behind_ + done);
    if (marks != nullptr) marks->reached(done);
    if (!frames_done) return;
    const std::size_t from = *given;
    // Clamped at both ends: a negative count hands out nothing and one too large stops at the last
    // name.
    const std::size_t to = std::min(static_cast<std::size_t>(std::max(done, 0LL)), names.size());
    *given = std::max(from, to);
    std::vector<long long> disks;
    for (std::size_t i = from; i < to; ++i) {
      if (const auto disk = app::frame_naming::parse_disk_number(names[i])) disks.push_back(*disk);
    }
    // Tests the step forward, not the list, so new frames whose names carry no disk number are
    // still announced, with an empty list.
    if (to > from) frames_done(disks);
  };
}

Progress TrimapProgress::_ticked(Progress report, PassMarks* marks) {
  // The bar is moved before the mark is placed, and without marks only the bar is updated.
  return [report = std::move(report), marks](long long done, long long total) {
    report(done, total);
    if (marks != nullptr) marks->stage(done, total);
  };
}

Progress TrimapProgress::relay(long long offset, long long span) const {
  // The frames behind are read at the time of each call, so frames added after the relay was made
  // still show. The offset and span stay as given.
  return [this, offset, span](long long done, long long total) {
    bar_->set_in_section_fraction(static_cast<double>(done), static_cast<double>(total),
                                  static_cast<double>(offset), static_cast<double>(span), frames_behind_);
  };
}

}  // namespace twk::matte_jobs::detail

