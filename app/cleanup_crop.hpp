#pragma once
// Stands for the application's backend.cleanup_crop module: the part of the
// plate a clean-up run feeds the model, and the sample size the model gets.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace twk::app::cleanup_crop {

using NormBox = std::array<double, 4>;    // (x1, y1, x2, y2), plate fractions
using PixelBox = std::array<long long, 4>;  // (x, y, width, height), plate pixels
using Size = std::pair<long long, long long>;  // (width, height)

// The pixel area of a sample size "HxW" ("384x672": 258048). ValueError for a
// text of another form or a side of 0 or less.
long long area_of(std::string_view sample_size);

// Whether the box covers the whole plate (to within a thousandth).
bool is_full_frame(const NormBox& box);

// The box in whole plate pixels, its edges rounded to the nearest pixel.
PixelBox norm_to_px(const NormBox& box, const Size& plate_wh);

struct CropPlan {
  std::optional<PixelBox> crop_px;  // none: the whole plate
  Size sample_wh;
  std::string sample_size;  // "HxW" of sample_wh
};

// The crop around `box_px` (none: the whole plate) and the model's sample: the
// sample keeps about `area` pixels, sides in multiples of 16, at the box's
// aspect; the crop grows around the box to the sample's aspect inside the
// plate. A crop that grows to the whole plate is no crop.
CropPlan plan(const std::optional<PixelBox>& box_px, long long area, const Size& plate_wh);

}  // namespace twk::app::cleanup_crop
