// The effect rectangles of a run: the layer's own and those of the layers a
// merged layer was made from.

#include <algorithm>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

// Compares exactly and keeps the order of first appearance.
void add_once(std::vector<Rect>& out, const Rect& rect) {
  if (std::find(out.begin(), out.end(), rect) == out.end()) out.push_back(rect);
}

std::vector<Rect> rects_at(const seg_session::Layer& layer, long long frame) {
  try {
    return layer.effect_rects_for_frame(frame);
  } catch (const std::exception&) {
    // A layer whose lookup for the frame fails still contributes its static rectangles, so the run
    // goes on.
    return layer.effect_rects;
  }
}

}  // namespace

// A bad item is dropped alone and the rest are kept. Values are converted but not clamped, and
// numeric strings count as numbers.
std::vector<Rect> rect_list(const Json& value) {
  std::vector<Rect> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (!item.is_array() || item.size() != 4) continue;
    try {
      out.push_back({values::to_float(item[0]), values::to_float(item[1]), values::to_float(item[2]),
                     values::to_float(item[3])});
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
  }
  return out;
}

// The layer comes first, then its parents in merge order. Parents of parents are not followed,
// unknown ids are skipped and a repeated id stays repeated. The pointers are borrowed, not owned.
std::vector<const seg_session::Layer*> effect_rect_contributors(const seg_session::Layer& layer,
                                                                 const seg_session::SegSession* session) {
  std::vector<const seg_session::Layer*> out = {&layer};
  if (session == nullptr) return out;
  for (const long long raw : layer.merged_source_ids) {
    const seg_session::Layer* parent = session->get_layer(Json(raw));
    // The layer itself is recognised by address, so pass the session's own object; a copy would be
    // listed twice.
    if (parent != nullptr && parent != &layer) out.push_back(parent);
  }
  return out;
}

EffectRects resolve_void_effect_rects(const seg_session::Layer& layer,
                                      const std::vector<long long>& frame_indices,
                                      const seg_session::SegSession* session) {
  const std::vector<const seg_session::Layer*> contributors = effect_rect_contributors(layer, session);
  EffectRects result;
  for (const seg_session::Layer* src : contributors) {
    const auto& kfs = src->effect_rect_keyframes;
    // A track that exists but holds no keyframe does not count as animation.
    if (std::any_of(kfs.begin(), kfs.end(), [](const auto& track) { return !track.empty(); })) {
      result.kf_animated = true;
      break;
    }
  }
  for (const seg_session::Layer* src : contributors) {
    for (const Rect& rect : src->effect_rects) add_once(result.effect_rects_static, rect);
  }
  for (const long long fi : frame_indices) {
    std::vector<Rect> per_frame;
    for (const seg_session::Layer* src : contributors) {
      for (const Rect& rect : rects_at(*src, fi)) add_once(per_frame, rect);
    }
    // Set by frames alone: static rectangles with no frame to apply to leave it false.
    result.any_rects = result.any_rects || !per_frame.empty();
    result.effect_rects_per_frame.push_back(std::move(per_frame));
  }
  // Static rectangles first, then those of each frame, with repeats kept. One static A in force on
  // two frames gives A, A, A.
  result.effect_rects_for_crop = result.effect_rects_static;
  for (const std::vector<Rect>& per_frame : result.effect_rects_per_frame) {
    result.effect_rects_for_crop.insert(result.effect_rects_for_crop.end(), per_frame.begin(), per_frame.end());
  }
  return result;
}

}  // namespace twk::inpaint_jobs::detail
