// The crop plan: the box the model works in.

#include <algorithm>
#include <cmath>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

// Clamped from above and then from below, so a NaN becomes 1.0.
double clamp_unit(double v) {
  const double below_one = v < 1.0 ? v : 1.0;
  return below_one > 0.0 ? below_one : 0.0;
}

}  // namespace

// Gives the box clamped to the plate, or none when it is not four numbers or has no area. [-0.2,
// 0.1, 1.3, 0.5] becomes [0, 0.1, 1, 0.5].
std::optional<std::array<double, 4>> coerce_norm_bbox(const Json& bbox) {
  if (!bbox.is_array() || bbox.size() != 4) return std::nullopt;
  std::array<double, 4> box{};
  try {
    for (std::size_t i = 0; i < 4; ++i) box[i] = clamp_unit(values::to_float(bbox[i]));
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
  // Tested after clamping, so a box wholly off the plate goes too: x from 1.2 to 1.5 becomes 1 to
  // 1.
  if (box[2] <= box[0] || box[3] <= box[1]) return std::nullopt;
  return box;
}

app::cleanup_crop::CropPlan void_crop_plan(const Json& constraint_bbox,
                                           const std::pair<long long, long long>& plate_wh, long long area,
                                           const std::vector<Json>& extra_bboxes_norm) {
  namespace crop = app::cleanup_crop;
  std::vector<std::array<double, 4>> boxes;
  // A full-frame constraint limits nothing, and in the union it would swallow the extra boxes. A
  // full-frame extra is kept and does widen the union to the whole plate.
  if (const auto base = coerce_norm_bbox(constraint_bbox); base && !crop::is_full_frame(*base)) {
    boxes.push_back(*base);
  }
  for (const Json& extra : extra_bboxes_norm) {
    if (const auto box = coerce_norm_bbox(extra)) boxes.push_back(*box);
  }
  if (boxes.empty()) return crop::plan(std::nullopt, area, plate_wh);
  std::array<double, 4> union_box = boxes.front();
  for (const auto& box : boxes) {
    union_box = {std::min(union_box[0], box[0]), std::min(union_box[1], box[1]),
                 std::max(union_box[2], box[2]), std::max(union_box[3], box[3])};
  }
  const crop::PixelBox box_px = crop::norm_to_px(union_box, plate_wh);
  // The union has area in plate fractions but can still round to no pixels: 0.5 to 0.5004 of 1000
  // is zero wide.
  if (box_px[2] <= 0 || box_px[3] <= 0) return crop::plan(std::nullopt, area, plate_wh);
  return crop::plan(box_px, area, plate_wh);
}

}  // namespace twk::inpaint_jobs::detail
