/*
 * Turns a box on the plate and a pixel budget into a crop and a sample size for the model. area_of
 * gives the budget and norm_to_px the pixel box, which plan takes together with the plate size.
 * plan sizes a sample for the box, widens the box to that sample's aspect, fits it into the plate
 * and then sizes the sample again for the final crop. Sizes are (width, height) pairs, but the
 * texts put the height first.
 */
#include "app/cleanup_crop.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::app::cleanup_crop {
namespace {

constexpr double FULL_TOLERANCE = 1e-3;
constexpr long long SIDE_STEP = 16;

long long to_side_step(double side) {
  // Sides go to the nearest multiple of 16 and never to 0: 677.3 becomes 672, and 5 becomes 16.
  return std::max(SIDE_STEP, static_cast<long long>(std::llround(side / SIDE_STEP)) * SIDE_STEP);
}

// A sample of about `area` pixels at the aspect of width x height.
Size sample_for(double width, double height, long long area) {
  // Both sides take the same factor, hence the square root of the area ratio. A 1920x1080 plate at
  // 258048 pixels scales by about 0.353 and gives 672x384.
  const double scale = std::sqrt(static_cast<double>(area) / (width * height));
  return {to_side_step(width * scale), to_side_step(height * scale)};
}

// The start of a span of `length` centred on `centre`, shifted to lie inside
// [0, limit).
long long placed(double centre, long long length, long long limit) {
  const long long start = std::llround(centre - static_cast<double>(length) / 2.0);
  // The length must not exceed the limit, or the clamp's bounds would cross; plan caps it first. A
  // span of 64 centred on 30 would start at -2 and moves to 0.
  return std::clamp(start, 0LL, limit - length);
}

}  // namespace

long long area_of(std::string_view sample_size) {
  const std::string text(sample_size);
  const std::size_t cut = text.find('x');
  try {
    // The empty errors only lead to the handler below, which puts the whole text into one message.
    if (cut == std::string::npos) throw ValueError("");
    const long long height = values::to_int(text.substr(0, cut));
    const long long width = values::to_int(text.substr(cut + 1));
    if (height <= 0 || width <= 0) throw ValueError("");
    return height * width;
  } catch (const ValueError&) {
    throw ValueError(fmt::format("sample size must read HxW, got {}", values::repr(Json(text))));
  }
}

bool is_full_frame(const NormBox& box) {
  return box[0] <= FULL_TOLERANCE && box[1] <= FULL_TOLERANCE && box[2] >= 1.0 - FULL_TOLERANCE &&
         box[3] >= 1.0 - FULL_TOLERANCE;
}

PixelBox norm_to_px(const NormBox& box, const Size& plate_wh) {
  const auto [width, height] = plate_wh;
  const long long x1 = std::llround(box[0] * static_cast<double>(width));
  const long long y1 = std::llround(box[1] * static_cast<double>(height));
  const long long x2 = std::llround(box[2] * static_cast<double>(width));
  const long long y2 = std::llround(box[3] * static_cast<double>(height));
  // The size is the difference of the rounded edges, so it can be 0: 0.5 to 0.5001 of 1920 pixels
  // both round to 960.
  return {x1, y1, x2 - x1, y2 - y1};
}

CropPlan plan(const std::optional<PixelBox>& box_px, long long area, const Size& plate_wh) {
  const auto [plate_w, plate_h] = plate_wh;
  if (!box_px) {
    const Size sample = sample_for(static_cast<double>(plate_w), static_cast<double>(plate_h), area);
    return {std::nullopt, sample, fmt::format("{}x{}", sample.second, sample.first)};
  }
  // Width and height must be above 0 here, as the scale and the aspect divide by them.
  const auto [x, y, w, h] = *box_px;
  const Size sample = sample_for(static_cast<double>(w), static_cast<double>(h), area);
  const double aspect = static_cast<double>(sample.first) / static_cast<double>(sample.second);
  double crop_w = static_cast<double>(w);
  double crop_h = static_cast<double>(h);
  // Only the side that is too short grows, so the box is not cut. A 200x400 box gets a 352x720
  // sample, aspect 0.489, and its height grows to 409.
  if (crop_w / crop_h < aspect) {
    crop_w = crop_h * aspect;
  } else {
    crop_h = crop_w / aspect;
  }
  // The inner max keeps rounding from making the crop smaller than the box; the outer min holds it
  // to the plate.
  const long long cw = std::min(plate_w, std::max(w, static_cast<long long>(std::llround(crop_w))));
  const long long ch = std::min(plate_h, std::max(h, static_cast<long long>(std::llround(crop_h))));
  const PixelBox crop = {placed(static_cast<double>(x) + static_cast<double>(w) / 2.0, cw, plate_w),
                         placed(static_cast<double>(y) + static_cast<double>(h) / 2.0, ch, plate_h), cw, ch};
  // The plate's limit can change the crop's aspect, so the first sample may no longer fit it.
  const Size crop_sample = sample_for(static_cast<double>(cw), static_cast<double>(ch), area);
  const std::string size = fmt::format("{}x{}", crop_sample.second, crop_sample.first);
  if (cw == plate_w && ch == plate_h) return {std::nullopt, crop_sample, size};
  return {crop, crop_sample, size};
}

}  // namespace twk::app::cleanup_crop
