/*
 * Judges a run by its prompt and its frame count, and answers each check with an optional text: no
 * value means the requirement is met. clip_range supplies the count and the flag that
 * void_frames_shortfall takes, so that its message can name either the IN/OUT range or the whole
 * clip.
 */
#include "app/cleanup/cleanup_run_rules.hpp"

#include "app/clip/layer_masks.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "core/text.hpp"

namespace twk::app::cleanup_run_rules {

std::optional<std::string> prompt_shortfall(std::string_view prompt) {
  if (!text::trim(prompt).empty()) return std::nullopt;
  return "the prompt is empty -- describe the background that should replace the object "
         "(for example \"empty street\").";
}

std::pair<long long, bool> clip_range(const clip_status::ClipEntry& clip) {
  std::optional<std::pair<long long, long long>> in_out;
  if (clip.in_out_range) in_out.emplace(clip.in_out_range->in_point, clip.in_out_range->out_point);
  const long long total = clip.input_asset ? clip.input_asset->frame_count : 0;
  const auto range = layer_masks::expected_clip_frame_range(in_out, total);
  // The range excludes its end, so the length is a plain difference: IN 10 and OUT 19 give 10. The
  // flag tells whether in/out points are set, even if they cut nothing off.
  return {range ? range->second - range->first : 0, in_out.has_value()};
}

std::optional<std::string> void_frames_shortfall(long long count, bool has_in_out) {
  if (count >= VOID_MIN_FRAMES) return std::nullopt;
  return "VOID needs at least " + std::to_string(VOID_MIN_FRAMES) + " frames to clean, and " +
         (has_in_out ? "the IN/OUT range holds " : "the clip holds ") + std::to_string(count) + ".";
}

}  // namespace twk::app::cleanup_run_rules
