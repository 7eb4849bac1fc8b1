// Mask summaries: per frame whether the cleaned mask asserts anything, and its box.

#include "app/image/crop_window.hpp"
#include "app/image/mask_utils.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "core/errors.hpp"

namespace twk::matte_jobs {

MaskSummary::MaskSummary(std::vector<bool> nonempty, std::map<long long, Box> boxes)
    : nonempty_(std::move(nonempty)), boxes_(std::move(boxes)) {}

// Turns answers in frame order into a summary whose boxes are keyed by index. Flag and box are
// stored independently: a frame may carry a box with a false flag, or a true flag without a box,
// and neither is derived from the other.
MaskSummary MaskSummary::of(const std::vector<std::pair<bool, std::optional<Box>>>& answers) {
  std::vector<bool> nonempty;
  std::map<long long, Box> boxes;
  nonempty.reserve(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    nonempty.push_back(answers[i].first);
    if (answers[i].second) boxes.emplace(static_cast<long long>(i), *answers[i].second);
  }
  return MaskSummary(std::move(nonempty), std::move(boxes));
}

// Goes by the flags and ignores the boxes. A summary of no frames is empty too, since none_of
// holds for an empty range.
bool MaskSummary::empty() const {
  return std::none_of(nonempty_.begin(), nonempty_.end(), [](bool set) { return set; });
}

// Builds a summary of the chosen frames, renumbered from 0 in the order given. Positions may
// repeat or run backwards: {2, 0, 2} puts old frame 2 at 0 and 2, and old frame 0 at 1.
MaskSummary MaskSummary::sliced(const std::vector<long long>& positions) const {
  std::vector<bool> nonempty;
  std::map<long long, Box> boxes;
  nonempty.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const long long at = positions[i];
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index.
    if (at < 0 || at >= static_cast<long long>(nonempty_.size())) {
      throw IndexError("position " + std::to_string(at) + " is outside a summary of " +
                       std::to_string(nonempty_.size()) + " frames");
    }
    nonempty.push_back(nonempty_[static_cast<std::size_t>(at)]);
    // Looked up under the old position but stored under the new one; a frame without a box simply
    // gets no entry.
    if (const auto box = boxes_.find(at); box != boxes_.end()) {
      boxes.emplace(static_cast<long long>(i), box->second);
    }
  }
  return MaskSummary(std::move(nonempty), std::move(boxes));
}

namespace detail {

std::pair<bool, std::optional<Box>> _summarise_mask(const cv::Mat& mask) {
  // A mask has a box exactly when it has a foreground pixel: one pass answers both.
  std::optional<Box> box = app::crop_window::mask_bbox(mask);
  return {box.has_value(), box};
}

// Reads and cleans each mask as a pool task and returns the summary with one name per path. A name
// is absent when the reader gave no mask, which tells an unread mask from one that is merely
// blank.
std::pair<MaskSummary, std::vector<std::optional<std::string>>> _summarise_layer_masks(
    const std::vector<stdfs::path>& paths, const MaskReader& read_one,
    const SummaryOptions& options) {
  const auto [height, width] = options.plate;
  using Answer = std::pair<std::optional<std::string>, std::pair<bool, std::optional<Box>>>;
  // Each task holds one mask at a time; only its flag, box and name outlive it.
  const std::vector<Answer> answers = ordered_pool<Answer>(
      app::cpu_budget::EDGE_LIGHT_MASK_LOAD, "matte-mask", paths.size(), [&](std::size_t i) {
        // Asked before the read, so a stop costs no further file access. It takes effect by
        // throwing, which ends this task and, through the pool, the whole summary.
        if (options.should_stop) options.should_stop();
        std::optional<cv::Mat> read = read_one(static_cast<long long>(i), paths[i]);
        Answer answer;
        if (read) answer.first = paths[i].filename().string();
        // A mask that was not read is replaced by a black one of the plate's size, so each path
        // still yields an answer and later frames keep their index. The list of one is there
        // because the clean-up works on a vector.
        std::vector<cv::Mat> one{read ? std::move(*read)
                                      : cv::Mat::zeros(static_cast<int>(height),
                                                       static_cast<int>(width), CV_8UC1)};
        // The clean-up runs before erode and dilate, so the morph works on the cleaned shape; the
        // other order could give a different box.
        _apply_mask_preprocess_inplace(one, options.preprocess);
        cv::Mat mask = std::move(one.front());
        if (options.erode != 0 || options.dilate != 0) {
          mask = app::mask_utils::apply_mask_morph(mask, options.erode, options.dilate);
        }
        // Measured last, so the flag and the box describe the mask after cleaning, not the file.
        answer.second = _summarise_mask(mask);
        return answer;
      });
  std::vector<std::pair<bool, std::optional<Box>>> per_frame;
  std::vector<std::optional<std::string>> names;
  per_frame.reserve(answers.size());
  names.reserve(answers.size());
  // The answers are in path order, whichever task ended first, so entry i of both lists belongs to
  // paths[i].
  for (const auto& [name, frame] : answers) {
    names.push_back(name);
    per_frame.push_back(frame);
  }
  return {MaskSummary::of(per_frame), std::move(names)};
}

}  // namespace detail
}  // namespace twk::matte_jobs
