// The pin and rectangle rules and the crop planning of interactive requests.

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/payload_bool.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {
namespace {

// The first four values of a rectangle, or none when there is no rectangle
// (null, or fewer than four values). TypeError for a value that is no list.
std::optional<std::array<Json, 4>> corners(const Json& box) {
  if (box.is_null()) return std::nullopt;
  if (!box.is_array()) throw TypeError("a rectangle is a list of four numbers, not " + values::repr(box));
  if (box.size() < 4) return std::nullopt;
  // The values are handed on unconverted and anything after the fourth is ignored. Turning them
  // into numbers, and the errors that can raise, is left to the caller.
  return std::array<Json, 4>{box[0], box[1], box[2], box[3]};
}

// Null counts as an empty list, and anything else that is no list raises TypeError. The result is
// a reference to the argument itself, so it must not outlive it.
const Json& items_or_empty(const Json& list) {
  // Static, so that the reference returned for null stays valid after the call.
  static const Json empty = Json::array();
  if (list.is_null()) return empty;
  if (!list.is_array()) throw TypeError("pins and labels are lists, not " + values::repr(list));
  return list;
}

// The text of an environment variable, or `fallback` when it is unset.
std::string env_text(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Appends the smallest and the largest-plus-one index where `line` is true.
void extent(const at::Tensor& line, std::vector<double>& out) {
  // min() and max() fail on an empty tensor, so the line must have at least one true value;
  // _plan_crop_window counts the mask first. Columns 900 to 1199 give 900 and 1200.
  const at::Tensor where = at::nonzero(line).reshape({-1});
  out.push_back(static_cast<double>(where.min().item<std::int64_t>()));
  out.push_back(static_cast<double>(where.max().item<std::int64_t>() + 1));
}

// overscan is the share of a side added at each end, and aspect is width over height, where zero
// or less turns the aspect step off.
struct Settings {
  bool on;
  double overscan;
  double aspect;
};

// The switch, the overscan and the aspect; none when one of them is no number.
std::optional<Settings> crop_settings(const Json& overscan) {
  try {
    Settings settings{};
    settings.on = app::payload_bool::env_switch("TARNWICK_SAM3_CROP", true);
    // An overscan in the request wins over the environment. It may be text: "0" is a valid number,
    // while "lots" raises and ends in no settings.
    const Json given = overscan.is_null() ? Json(env_text("TARNWICK_SAM3_CROP_OVERSCAN", "0.2")) : overscan;
    settings.overscan = values::to_float(given);
    settings.aspect = values::to_float(env_text("TARNWICK_SAM3_CROP_ASPECT", "1.78"));
    return settings;
  } catch (const ValueError&) {
    // A setting that cannot be read means no crop, not a failed request.
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// An unreadable share falls back to the default, unlike the other settings, which give up the
// crop.
double max_share() {
  try {
    return values::to_float(env_text("TARNWICK_SAM3_CROP_MAX_SHARE", "0.5"));
  } catch (const ValueError&) {
    return 0.5;
  }
}

}  // namespace

// Expects a boolean plane, where the sum is the number of true pixels. A 0/255 mask would add 255
// per pixel, so masks go through on_pixels first.
long long count_on(const at::Tensor& plane) { return plane.sum().item<std::int64_t>(); }

std::string nothing_on_frame_notice(std::string_view phrase) {
  return "Nothing on this frame matched " + text::repr(phrase) + ". Try another wording, or lower the threshold.";
}

// Tells whether a plus pin lies beyond the rectangle. The corners are sorted first and the edges
// count as inside: for [10, 10, 0, 0] the pin (10, 0) is in and (10.5, 5) is out. Without a
// rectangle there is no conflict.
bool _positives_outside_roi(const Json& box, const Json& points, const Json& labels) {
  const std::optional<std::array<Json, 4>> c = corners(box);
  if (!c) return false;
  const double ax = values::to_float((*c)[0]), ay = values::to_float((*c)[1]);
  const double bx = values::to_float((*c)[2]), by = values::to_float((*c)[3]);
  const double x0 = std::min(ax, bx), x1 = std::max(ax, bx), y0 = std::min(ay, by), y1 = std::max(ay, by);
  const Json& pins = items_or_empty(points);
  const Json& marks = items_or_empty(labels);
  // Pins without a label, and labels without a pin, take no part.
  for (std::size_t i = 0; i < std::min(pins.size(), marks.size()); ++i) {
    // The label is cut to a whole number before the test, so 1.9 counts as a plus.
    if (values::to_int(marks[i]) != 1) continue;
    const Json& pin = pins[i];
    if (!pin.is_array()) throw TypeError("a pin is a pair [x, y], not " + values::repr(pin));
    if (pin.size() < 2) continue;
    const double x = values::to_float(pin[0]), y = values::to_float(pin[1]);
    if (x < x0 || x > x1 || y < y0 || y > y1) return true;
  }
  return false;
}

// Keeps, in their given order, the candidates with at least half of their pixels in the rectangle.
// Without a rectangle the candidates come back untouched, before any index is checked.
std::vector<long long> _detections_inside_roi(const std::vector<at::Tensor>& mask_list,
                                              const std::vector<long long>& candidates, const Json& box) {
  const std::optional<std::array<Json, 4>> c = corners(box);
  if (!c) return candidates;
  std::array<long long, 4> r{};
  // Halves round to the even number: 2.5 to 3.5 becomes columns 2 to 4, both included, which holds
  // three quarters of a bar on columns 2 to 5.
  for (std::size_t k = 0; k < 4; ++k) r[k] = values::round_to_int(values::to_float((*c)[k]));
  const long long x0 = std::min(r[0], r[2]), x1 = std::max(r[0], r[2]);
  const long long y0 = std::min(r[1], r[3]), y1 = std::max(r[1], r[3]);
  std::vector<long long> kept;
  for (const long long index : candidates) {
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || static_cast<std::size_t>(index) >= mask_list.size()) {
      throw IndexError("detection " + std::to_string(index) + " is beyond the " + std::to_string(mask_list.size()) +
                       " masks");
    }
    const at::Tensor plane = on_pixels(_mask_2d(mask_list[static_cast<std::size_t>(index)]), 0.0);
    const long long area = count_on(plane);
    // An empty mask has no share inside and would divide by zero below, so it is dropped.
    if (area == 0) continue;
    const long long height = plane.size(0), width = plane.size(1);
    // Clamped because a negative index in slice counts from the far end. The upper limit is
    // inclusive, hence the + 1 in the slice.
    const long long cx0 = std::max(x0, 0LL), cx1 = std::min(x1, width - 1);
    const long long cy0 = std::max(y0, 0LL), cy1 = std::min(y1, height - 1);
    long long inside = 0;
    // A rectangle wholly beside the grid ends up reversed, for example -9 to -1 becomes 0 to -1,
    // and then nothing is inside.
    if (cx0 <= cx1 && cy0 <= cy1) inside = count_on(plane.slice(0, cy0, cy1 + 1).slice(1, cx0, cx1 + 1));
    if (static_cast<double>(inside) / static_cast<double>(area) >= 0.5) kept.push_back(index);
  }
  return kept;
}

std::string _rejected_notice(long long dropped, long long total) {
  return std::to_string(dropped) + " of " + std::to_string(total) +
         " matches dropped: they lie mostly outside the rectangle. Widen it, or put a pin on the one you want.";
}

// Returns an index, a notice, or neither when there are no candidates. With a usable reference the
// candidate with the highest intersection over union wins; without one, only a single candidate
// can be accepted.
std::pair<std::optional<std::size_t>, std::optional<std::string>> _pick_the_layers_object(
    const std::vector<at::Tensor>& plate_masks, const std::optional<at::Tensor>& reference) {
  if (plate_masks.empty()) return {std::nullopt, std::nullopt};
  at::Tensor region;
  // The reference is a 0 to 255 picture, so 127 itself still counts as off. A reference with
  // nothing on is treated as none.
  if (reference) region = on_pixels(*reference, 127.0);
  if (!region.defined() || count_on(region) == 0) {
    if (plate_masks.size() == 1) return {0, std::nullopt};
    return {std::nullopt, std::string(CORRECTION_AMBIGUOUS_NOTICE)};
  }
  std::optional<std::size_t> best;
  double best_overlap = 0.0;
  for (std::size_t i = 0; i < plate_masks.size(); ++i) {
    const at::Tensor mask = on_pixels(_mask_2d(plate_masks[i]), 0.5);
    // Masks of another size cannot be combined with the region, so they are passed over like ones
    // with no overlap.
    if (mask.sizes() != region.sizes()) continue;
    const double both = static_cast<double>(count_on(mask & region));
    const double either = static_cast<double>(count_on(mask | region));
    const double overlap = both / either;
    // The strict comparison keeps the earlier of two equals and never picks a candidate with no
    // overlap. The division is sound because the region has at least one pixel on.
    if (overlap > best_overlap) {
      best = i;
      best_overlap = overlap;
    }
  }
  if (!best) return {std::nullopt, std::string(CORRECTION_NO_OVERLAP_NOTICE)};
  return {best, std::nullopt};
}

// Plans a window {x0, y0, x1, y1}, ends exclusive, or none for no crop. With default settings,
// columns 900 to 1200 and rows 500 to 600 grow from 300 x 100 to 420 x 140. That is wider than
// 1.78, so the height becomes 236, giving {840, 432, 1260, 668}.
std::optional<std::array<int, 4>> _plan_crop_window(int plate_w, int plate_h, const CropPlanInputs& inputs) {
  const std::optional<Settings> settings = crop_settings(inputs.overscan);
  if (!settings || !settings->on) return std::nullopt;
  std::vector<double> xs, ys;
  if (inputs.mask) {
    const at::Tensor plane = on_pixels(_mask_2d(*inputs.mask), 0.5);
    if (count_on(plane) > 0) {
      // any(0) folds the rows together and leaves one flag per column, so it gives the x range;
      // any(1) gives the y range.
      extent(plane.any(0), xs);
      extent(plane.any(1), ys);
    }
  }
  if (inputs.box.is_array() && inputs.box.size() >= 4) {
    xs.push_back(values::to_float(inputs.box[0]));
    xs.push_back(values::to_float(inputs.box[2]));
    ys.push_back(values::to_float(inputs.box[1]));
    ys.push_back(values::to_float(inputs.box[3]));
  }
  // Tested before the pins are added: pins can stretch the range of a mask or rectangle but cannot
  // make a window alone.
  if (xs.empty() || ys.empty()) return std::nullopt;
  if (inputs.points.is_array()) {
    for (const Json& pin : inputs.points) {
      if (!pin.is_array() || pin.size() < 2) throw ValueError("a pin is [x, y], not " + values::repr(pin));
      xs.push_back(values::to_float(pin[0]));
      ys.push_back(values::to_float(pin[1]));
    }
  }
  const auto [left, right] = std::minmax_element(xs.begin(), xs.end());
  const auto [top, bottom] = std::minmax_element(ys.begin(), ys.end());
  double width = std::max(*right - *left, 1.0);
  double height = std::max(*bottom - *top, 1.0);
  const double cx = (*left + *right) / 2, cy = (*top + *bottom) / 2;
  width *= 1 + 2 * settings->overscan;
  height *= 1 + 2 * settings->overscan;
  // A window not wider than the aspect keeps its grown shape: it already holds
  // the object, and making it wider would only add plate the object is not on.
  if (settings->aspect > 0 && width > height * settings->aspect) height = width / settings->aspect;
  // Limited after the aspect step, which may have raised the height beyond the plate. This also
  // keeps limit - side in place() from going negative.
  width = std::min(width, static_cast<double>(plate_w));
  height = std::min(height, static_cast<double>(plate_h));
  const auto place = [](double centre, double side, int limit) {
    // A window over the edge is shifted, not cut: a centre of 50 with a width of 140 would start
    // at -20 and starts at 0.
    return values::round_to_int(std::min(std::max(centre - side / 2, 0.0), limit - side));
  };
  const long long x0 = place(cx, width, plate_w), y0 = place(cy, height, plate_h);
  // Start and size are rounded separately, so their sum can pass the plate's edge and is held to
  // it.
  const long long x1 = std::min<long long>(x0 + values::round_to_int(width), plate_w);
  const long long y1 = std::min<long long>(y0 + values::round_to_int(height), plate_h);
  if (x1 - x0 < 32 || y1 - y0 < 32) return std::nullopt;
  // A window of exactly the largest share is refused too: 140 x 140 on a 280 x 140 plate is half
  // of it.
  if (static_cast<double>((x1 - x0) * (y1 - y0)) >= max_share() * plate_w * plate_h) return std::nullopt;
  return std::array<int, 4>{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
}

// A boolean mask is returned as it is, whatever the threshold; other types are on strictly above
// it. The result may share memory with the argument, so it must not be written to.
at::Tensor on_pixels(const at::Tensor& mask, double threshold) {
  const at::Tensor host = mask.cpu();
  if (host.scalar_type() == at::kBool) return host;
  return host.gt(threshold);
}

}  // namespace twk::sam3_host
