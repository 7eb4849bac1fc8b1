/*
 * Both planners bring their input to inclusive pixel corners and hand each box to one helper,
 * which widens it by the current overscan and clips it to the plate. One planner scales stored
 * fractions up to pixels; the other takes boxes already in pixels and uses their union for
 * positions that have none. The settings live in one process-wide object behind a mutex, locked
 * for a single read or write at a time, and the helper reads the overscan afresh for each box.
 */
#include "app/image/layer_crop.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/errors.hpp"

namespace twk::app::layer_crop {

namespace {

struct Settings {
  bool enabled = true;
  double overscan = DEFAULT_OVERSCAN;
};

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a bare reference and takes no lock, so callers hold settings_mutex() for as long as
// they use it.
Settings& settings() {
  static Settings s;
  return s;
}

// The box grown by the overscan and kept on the plate; none when nothing of it
// lies on the plate.
std::optional<crop_window::CropWindow> grown(double x0, double y0, double x1, double y1,
                                             long long frame_w, long long frame_h) {
  // overscan() locks the settings mutex, which is not recursive, so this must not run with that
  // mutex already held.
  const double share = overscan();
  // The corners are inclusive, hence the + 1: columns 25 to 74 are 50 wide, and a share of 0.2
  // adds 10 on each side, giving 15 to 84.
  const double mx = (x1 - x0 + 1) * share;
  const double my = (y1 - y0 + 1) * share;
  // Near edges round down and far edges up, so a fractional margin widens the window and never
  // cuts into it.
  const crop_window::CropWindow w{
      std::max(0LL, static_cast<long long>(std::floor(x0 - mx))),
      std::max(0LL, static_cast<long long>(std::floor(y0 - my))),
      std::min(frame_w - 1, static_cast<long long>(std::ceil(x1 + mx))),
      std::min(frame_h - 1, static_cast<long long>(std::ceil(y1 + my)))};
  // Clipping makes the corners of a box beyond the plate cross: columns 120 to 130 on a plate 100
  // wide, without overscan, become 120 to 99.
  if (w.x1 < w.x0 || w.y1 < w.y0) return std::nullopt;
  return w;
}

}  // namespace

bool enabled() {
  const std::lock_guard lock(settings_mutex());
  return settings().enabled;
}

void set_enabled(bool on) {
  const std::lock_guard lock(settings_mutex());
  settings().enabled = on;
}

double overscan() {
  const std::lock_guard lock(settings_mutex());
  return settings().overscan;
}

void set_overscan(double share) {
  // NaN compares false with 0, so it takes the finiteness test to refuse it. Throwing here leaves
  // the old share in place.
  if (!std::isfinite(share) || share < 0) {
    throw ValueError("The crop overscan must be a share of 0 or more, not " + std::to_string(share));
  }
  const std::lock_guard lock(settings_mutex());
  settings().overscan = share;
}

bool overscan_is_default() { return overscan() == DEFAULT_OVERSCAN; }

std::map<long long, PlannedWindow> windows_for_layer(
    const std::map<long long, std::array<double, 4>>& crop_boxes, long long frame_w,
    long long frame_h) {
  std::map<long long, PlannedWindow> windows;
  const double w = static_cast<double>(frame_w);
  const double h = static_cast<double>(frame_h);
  for (const auto& [index, box] : crop_boxes) {
    // Far edges are exclusive: the last column inside is one short of x1 * w.
    const double x0 = std::floor(box[0] * w);
    const double y0 = std::floor(box[1] * h);
    const double x1 = std::ceil(box[2] * w) - 1;
    const double y1 = std::ceil(box[3] * h) - 1;
    // Fractions 0.5 to 0.5 of 100 columns give x0 = 50 and x1 = 49, a box with no columns.
    if (x1 < x0 || y1 < y0) continue;
    if (const auto window = grown(x0, y0, x1, y1, frame_w, frame_h)) windows[index] = {*window};
  }
  return windows;
}

std::map<long long, PlannedWindow> plan_for_layer(const std::map<long long, crop_window::Box>& boxes,
                                                  long long frame_w, long long frame_h,
                                                  const std::vector<long long>& positions) {
  std::map<long long, PlannedWindow> windows;
  if (boxes.empty()) return windows;
  // Starting from a real box rather than zeros keeps the union from being stretched to the plate's
  // corner.
  crop_window::Box all = boxes.begin()->second;
  for (const auto& [position, b] : boxes) {
    all = {std::min(all[0], b[0]), std::min(all[1], b[1]), std::max(all[2], b[2]),
           std::max(all[3], b[3])};
  }
  const auto window_of = [&](const crop_window::Box& b) {
    return grown(static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]),
                 static_cast<double>(b[3]), frame_w, frame_h);
  };
  // The union covers every box, including those whose position is not asked for, and is grown once
  // as a whole.
  const std::optional<crop_window::CropWindow> fallback = window_of(all);
  for (const long long position : positions) {
    const auto it = boxes.find(position);
    const auto window = it != boxes.end() ? window_of(it->second) : fallback;
    // The fallback can itself be none, when the union misses the plate; such positions get no
    // entry.
    if (window) windows[position] = {*window};
  }
  return windows;
}

}  // namespace twk::app::layer_crop
