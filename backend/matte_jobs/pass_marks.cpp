// The timeline marks of one layer's pass.

#include <algorithm>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {
namespace {

// A count or position that does not convert marks nothing.
std::optional<long long> lenient_int(const Json& value) {
  // Only the two conversion errors are turned into no value; another exception still reaches the
  // caller.
  try {
    return values::to_int(value);
  } catch (const TypeError&) {
    return std::nullopt;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace

PassMarks::PassMarks(ProgressContext& ctx, const Json& layer_id, const Json& indices)
    : ctx_(ctx), layer_(values::to_int(layer_id)) {
  if (indices.is_null()) return;
  // The constructor is strict where the later progress calls are lenient: an index that does not
  // convert throws here, while a bad count passed to reached() or stage() is ignored.
  if (!indices.is_array()) throw TypeError("indices must be a list, not " + values::repr(indices));
  indices_.reserve(indices.size());
  for (const Json& index : indices) {
    // A null index keeps its place as an empty entry, so positions in the pass still line up with
    // the entries after it. Dropping it would shift each later mark by one frame.
    indices_.push_back(index.is_null() ? std::nullopt : std::optional(values::to_int(index)));
  }
}

std::vector<long long> PassMarks::lit_frames() const {
  std::vector<long long> frames;
  for (const auto& index : indices_) {
    if (index) frames.push_back(*index);
  }
  return frames;
}

std::optional<long long> PassMarks::_index(const Json& position) const {
  const std::optional<long long> at = lenient_int(position);
  // The negative check has to come before the cast, which would turn -1 into a huge unsigned
  // position.
  if (!at || *at < 0 || *at >= static_cast<long long>(indices_.size())) return std::nullopt;
  return indices_[static_cast<std::size_t>(*at)];
}

void PassMarks::reached(const Json& done) {
  const std::optional<long long> count = lenient_int(done);
  if (!count) return;
  const long long clamped = std::max(0LL, std::min(static_cast<long long>(indices_.size()), *count));
  // Marks only move forward: counts of 3, 3, 1 and 4 mark frames at 3 and 4 alone. A count clamped
  // to 0 also ends here, which keeps clamped - 1 from going below the first entry.
  if (clamped <= done_) return;
  done_ = clamped;
  // A count of 3 means that position 2 was the last to finish. If that entry is empty, done_ has
  // still advanced but no frame is marked.
  const auto& last = indices_[static_cast<std::size_t>(clamped - 1)];
  if (last) ctx_.emit_run_frame(layer_, *last, false);
}

void PassMarks::stage(const Json& done, const Json& total) {
  const std::vector<long long> lit = lit_frames();
  const std::optional<long long> d = lenient_int(done);
  const std::optional<long long> t = lenient_int(total);
  if (!d || !t || lit.empty() || *t <= 0 || *d <= 0) return;
  const long long n = static_cast<long long>(lit.size());
  // Spreads a stage's own steps over the frames that have an index, rounding up. With 4 such
  // frames, step 1 of 3 gives ceil(4/3) = 2 and so entry 1, and step 3 gives entry 3. The cap at n
  // covers a done larger than total.
  const long long at = std::min(values::ceil_div(*d * n, *t), n) - 1;
  ctx_.emit_run_frame(layer_, lit[static_cast<std::size_t>(at)], false);
}

void PassMarks::span() {
  const std::vector<long long> lit = lit_frames();
  if (lit.empty()) return;
  // The indices need not be in order, so both ends are searched for.
  const auto [low, high] = std::minmax_element(lit.begin(), lit.end());
  ctx_.emit_track_window(layer_, *low, *high);
  lit_ = true;
}

void PassMarks::piece(const Json& data) {
  // Data that is not an object is treated as an event without keys and so marks nothing.
  static const Json no_data = Json::object();
  const Json& event = data.is_object() ? data : no_data;
  if (const Json* written = json::find(event, "written"); written && values::truthy(*written)) {
    if (!written->is_array() && !written->is_object()) {
      throw TypeError("written frames must be a list, not " + values::repr(*written));
    }
    for (const Json& position : *written) {
      // The true flag tells a written frame from one that has only been reached, as sent for "at"
      // below.
      if (const auto index = _index(position)) ctx_.emit_run_frame(layer_, *index, true);
    }
  }
  if (event.contains("at")) {
    if (const auto index = _index(event["at"])) ctx_.emit_run_frame(layer_, *index, false);
  }
  // An event without a window leaves the current one standing, whereas a null window, or one
  // without exactly two entries, takes it down.
  if (!event.contains("window")) return;
  const Json& window = event["window"];
  if (!window.is_null() && !window.is_array()) {
    throw TypeError("a piece window must be a list, not " + values::repr(window));
  }
  std::vector<long long> lit;
  if (window.is_array() && window.size() == 2) {
    // Positions outside the pass map to nothing, so only the pass's own are walked.
    const long long first = std::max(values::to_int(window[0]), 0LL);
    // Both ends are inclusive. With 4 entries a window of [-2, 9] walks positions 0 to 3, and one
    // that lies wholly outside walks none and ends the window.
    const long long last =
        std::min(values::to_int(window[1]), static_cast<long long>(indices_.size()) - 1);
    for (long long position = first; position <= last; ++position) {
      if (const auto& index = indices_[static_cast<std::size_t>(position)]) lit.push_back(*index);
    }
  }
  if (lit.empty()) {
    end();
    return;
  }
  const auto [low, high] = std::minmax_element(lit.begin(), lit.end());
  ctx_.emit_track_window(layer_, *low, *high);
  lit_ = true;
}

void PassMarks::end() {
  // Without a lit window nothing is sent, so calling this twice clears the window once.
  if (!lit_) return;
  ctx_.emit_track_window(layer_, -1, -1);
  lit_ = false;
}

}  // namespace twk::matte_jobs::detail
