/*
 * Carries masks and pins between the plate, a crop window and the padded model picture, using the
 * session state in detail. parse_crop_windows checks a request's windows and returns them without
 * touching that state. On the way in, _crop_to_window and _points_to_window move to a frame's
 * window and add its margin; on the way back, _restore_to_plate takes the margin off and pastes
 * the result on an empty plate. Without crop windows, pins and restored masks go by the
 * whole-frame margin instead. Masks carry no tag for the space they are in, so their size decides
 * what is done to them.
 */
#include "cli/sam3_host/crop_windows.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {
namespace detail {
std::optional<std::map<int, CropWindow>> CROP_WINDOWS;
std::optional<PixelSize> CROP_PLATE_SIZE;
std::optional<PixelSize> CROP_INPUT;
std::optional<std::map<int, Margin>> CROP_MARGINS;
Margin FRAME_MARGIN = app::frame_margin::NO_MARGIN;
std::optional<PixelSize> MARGIN_PLATE_SIZE;
}  // namespace detail

namespace {

namespace fm = app::frame_margin;

bool missing(const Json& value) { return value.is_null() || value.empty(); }

// Values beyond the ones asked for are ignored: a window of five numbers is read by its first
// four, while one of three throws.
const Json& item(const Json& sequence, std::size_t at, std::string_view what) {
  if (!sequence.is_array() || sequence.size() <= at) {
    throw ValueError(fmt::format("{} needs at least {} values, not {}", what, at + 1, json::dumps(sequence)));
  }
  return sequence[at];
}

PixelSize size_of(const cv::Mat& mask) { return {mask.cols, mask.rows}; }

cv::Mat scaled(const cv::Mat& mask, PixelSize size, int interpolation) {
  cv::Mat out;
  cv::resize(mask, out, cv::Size(size.first, size.second), 0, 0, interpolation);
  return out;
}

std::pair<double, double> pin_of(const Json& pin) {
  if (!pin.is_array() || pin.size() != 2) {
    throw ValueError("a pin holds two values (x, y), not " + json::dumps(pin));
  }
  return {values::to_float(pin[0]), values::to_float(pin[1])};
}

}  // namespace

std::optional<CropWindows> parse_crop_windows(const Json& windows, const Json& plate, long long frame_count) {
  if (missing(windows) || missing(plate)) return std::nullopt;
  if (static_cast<long long>(windows.size()) != frame_count) {
    throw ValueError(fmt::format("crop_windows has {} entries for {} frames", windows.size(), frame_count));
  }
  CropWindows out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Json& entry = windows[i];
    std::array<long long, 4> corner{};
    for (std::size_t k = 0; k < 4; ++k) {
      corner[k] = values::to_int(item(entry, k, fmt::format("crop window {}", i)));
    }
    // A window reaching past the right or bottom edge clips; one before the
    // plate's origin, or turned inside out, would read outside the picture.
    if (corner[0] < 0 || corner[1] < 0 || corner[2] < corner[0] || corner[3] < corner[1]) {
      throw ValueError(fmt::format("crop window {} ({}, {}, {}, {}) has a negative corner or ends before it "
                                   "starts",
                                   i, corner[0], corner[1], corner[2], corner[3]));
    }
    // Equal corners pass the check: (5, 5, 5, 5) is a window of one pixel, as the far corner is
    // inclusive.
    out.windows[static_cast<int>(i)] = {corner[0], corner[1], corner[2], corner[3]};
  }
  out.plate = {static_cast<int>(values::to_int(item(plate, 0, "crop_plate"))),
               static_cast<int>(values::to_int(item(plate, 1, "crop_plate")))};
  return out;
}

Margin _crop_margin(int frame_index) {
  if (!detail::CROP_MARGINS) return fm::NO_MARGIN;
  const auto found = detail::CROP_MARGINS->find(frame_index);
  return found == detail::CROP_MARGINS->end() ? fm::NO_MARGIN : found->second;
}

cv::Mat _cut_margin(const cv::Mat& mask) {
  if (!detail::FRAME_MARGIN || !detail::MARGIN_PLATE_SIZE) return mask;
  const auto [width, height] = *detail::MARGIN_PLATE_SIZE;
  // The size is the only sign that the margin is still there, so a mask already back at plate size
  // is not cut a second time.
  if (size_of(mask) != detail::FRAME_MARGIN.padded_size(width, height)) return mask;
  return fm::cut(mask, detail::FRAME_MARGIN);
}

cv::Mat _pad_to_margin(const cv::Mat& mask) {
  if (!detail::FRAME_MARGIN || !detail::MARGIN_PLATE_SIZE) return mask;
  const PixelSize plate = *detail::MARGIN_PLATE_SIZE;
  if (size_of(mask) == detail::FRAME_MARGIN.padded_size(plate.first, plate.second)) return mask;
  // Nearest neighbour only copies existing values, so a two-valued mask stays two-valued.
  const cv::Mat sized = size_of(mask) == plate ? mask : scaled(mask, plate, cv::INTER_NEAREST);
  return fm::pad(sized, detail::FRAME_MARGIN);
}

Json _points_into_margin(const Json& points) {
  if (points.is_null() || points.empty() || !detail::FRAME_MARGIN || !detail::MARGIN_PLATE_SIZE) return points;
  Json out = Json::array();
  for (const Json& pin : points) {
    const auto [x, y] = pin_of(pin);
    const auto [u, v] = fm::point_in(x, y, *detail::MARGIN_PLATE_SIZE, detail::FRAME_MARGIN);
    out.push_back({u, v});
  }
  return out;
}

cv::Mat _crop_to_window(const cv::Mat& mask, int frame_index) {
  if (!detail::CROP_WINDOWS || !detail::CROP_INPUT || !detail::CROP_PLATE_SIZE) return mask;
  if (size_of(mask) != *detail::CROP_PLATE_SIZE) return mask;
  const auto found = detail::CROP_WINDOWS->find(frame_index);
  if (found == detail::CROP_WINDOWS->end()) return mask;
  const CropWindow& w = found->second;
  // The far corner is inclusive and cv::Range leaves out its end, hence the + 1: x0 10 and x1 19
  // give Range(10, 20). The minimum stops at the plate's edge, so an x1 of 2000 on a plate 1920
  // wide ends at 1920.
  const int x1 = static_cast<int>(std::min<long long>(w.x1 + 1, mask.cols));
  const int y1 = static_cast<int>(std::min<long long>(w.y1 + 1, mask.rows));
  if (x1 <= w.x0 || y1 <= w.y0) return mask;
  const cv::Mat piece = mask(cv::Range(static_cast<int>(w.y0), y1), cv::Range(static_cast<int>(w.x0), x1));
  // The margin goes on before scaling because it is counted in window pixels, not in pixels of the
  // model input.
  return scaled(fm::pad(piece, _crop_margin(frame_index)), *detail::CROP_INPUT, cv::INTER_NEAREST);
}

WindowPoints _points_to_window(const Json& points, const Json& point_labels, int frame_index) {
  WindowPoints out;
  const Json pins = points.is_null() ? Json::array() : points;
  for (const Json& label : point_labels.is_null() ? Json::array() : point_labels) {
    out.labels.push_back(values::to_int(label));
  }
  // Labels that do not match the pins in number are all replaced by 1: two pins with the single
  // label 0 both become positive.
  if (out.labels.size() != pins.size()) out.labels.assign(pins.size(), 1);
  if (pins.empty() || !detail::CROP_WINDOWS || !detail::CROP_PLATE_SIZE) {
    out.points = _points_into_margin(pins);
    return out;
  }
  const auto found = detail::CROP_WINDOWS->find(frame_index);
  // A frame without a window of its own keeps its pins as they are; the whole-frame margin is not
  // applied either.
  if (found == detail::CROP_WINDOWS->end()) {
    out.points = pins;
    return out;
  }
  const CropWindow& window = found->second;
  const double w = static_cast<double>(window.width());
  const double h = static_cast<double>(window.height());
  const auto [pw, ph] = *detail::CROP_PLATE_SIZE;
  const Margin margin = _crop_margin(frame_index);
  std::vector<long long> kept_labels;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const auto [x, y] = pin_of(pins[i]);
    // From a plate fraction to plate pixels, then to a fraction of the window. On a plate 1000
    // wide with a window from 400 of width 200, x 0.5 is pixel 500 and gives 0.5, while x 0.7
    // gives 1.5 and is dropped. The edges 0 and 1 count as inside.
    const double u = (x * pw - static_cast<double>(window.x0)) / w;
    const double v = (y * ph - static_cast<double>(window.y0)) / h;
    if (u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0) {
      const auto [mu, mv] = fm::point_in(u, v, {static_cast<int>(window.width()), static_cast<int>(window.height())},
                                         margin);
      out.points.push_back({mu, mv});
      // Kept in step with out.points, so the same index still means the same pin after others were
      // dropped.
      kept_labels.push_back(out.labels[i]);
    } else if (out.labels[i] == 0) {
      ++out.dropped_negative;
    } else {
      ++out.dropped_positive;
    }
  }
  out.labels = std::move(kept_labels);
  return out;
}

cv::Mat _restore_to_plate(const cv::Mat& binary, int frame_index) {
  if (!detail::CROP_WINDOWS || !detail::CROP_PLATE_SIZE) return _cut_margin(binary);
  const auto found = detail::CROP_WINDOWS->find(frame_index);
  if (found == detail::CROP_WINDOWS->end()) return binary;
  const CropWindow& window = found->second;
  const auto [pw, ph] = *detail::CROP_PLATE_SIZE;
  // Only the part of the window on the plate is filled: a window from 1900 of width 40 on a plate
  // 1920 wide leaves 20 columns.
  const int w = static_cast<int>(std::min<long long>(window.width(), pw - window.x0));
  const int h = static_cast<int>(std::min<long long>(window.height(), ph - window.y0));
  if (w <= 0 || h <= 0) return binary;
  const Margin margin = _crop_margin(frame_index);
  const PixelSize padded = margin.padded_size(w, h);
  cv::Mat model = binary;
  if (size_of(binary) != padded) {
    cv::Mat grey = scaled(binary, padded, cv::INTER_LINEAR);
    // Linear scaling leaves grey edges, and this brings them back to 0 or 255. It relies on a mask
    // of 0 and 255; one of 0 and 1 would come out empty.
    model = grey > 127;
  }
  const cv::Mat piece = fm::cut(model, margin);
  cv::Mat plate = cv::Mat::zeros(ph, pw, CV_8UC1);
  // The target is a view into plate, so the copy lands in plate itself, and the piece has to be w
  // by h.
  piece.copyTo(plate(cv::Rect(static_cast<int>(window.x0), static_cast<int>(window.y0), w, h)));
  return plate;
}

}  // namespace twk::sam3_host
