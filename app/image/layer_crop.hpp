#pragma once
// Stands for the application's backend.layer_crop module: whether a layer is
// matted in windows around its object rather than on the whole plate, and
// where those windows lie, from the crop boxes the session stores for a layer
// or from the boxes of its masks. Each window is the object's box grown by the
// overscan on every side, kept on the plate.

#include <array>
#include <map>
#include <vector>

#include "app/image/crop_window.hpp"

namespace twk::app::layer_crop {

// The share of a box's width (height) added on its left and right (top and
// bottom) side.
inline constexpr double DEFAULT_OVERSCAN = 0.1;

// The process-wide settings, read again at every use. Cropping is on by default.
bool enabled();
void set_enabled(bool on);
double overscan();
// ValueError for a negative or non-finite overscan.
void set_overscan(double share);
bool overscan_is_default();

struct PlannedWindow {
  crop_window::CropWindow box;
  bool operator==(const PlannedWindow&) const = default;
};

// A layer's stored crop boxes (frame index -> (x0, y0, x1, y1) as plate
// fractions, far edges exclusive) as windows of a `frame_w` x `frame_h`
// plate, by frame index. Boxes with no area on the plate are left out.
std::map<long long, PlannedWindow> windows_for_layer(
    const std::map<long long, std::array<double, 4>>& crop_boxes, long long frame_w,
    long long frame_h);

// The windows of a run by position, from the object boxes measured on its
// masks (position -> box): each position with a box gets its box's window, a
// position without one the window of all the boxes together. Empty without
// any box.
std::map<long long, PlannedWindow> plan_for_layer(const std::map<long long, crop_window::Box>& boxes,
                                                  long long frame_w, long long frame_h,
                                                  const std::vector<long long>& positions);

}  // namespace twk::app::layer_crop
