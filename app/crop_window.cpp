/*
 * Cuts a window out of a picture, puts a picture of the window's size back on an empty plate, and
 * converts windows to and from JSON. A window is a plain box with both corners included, or such a
 * box centred on a larger letterbox canvas. Crop and paste share the same placement helpers, so a
 * pasted crop lands where it was cut. The mask functions find the box around the non-zero pixels.
 * Windows that do not parse or fit raise ValueError.
 */
#include "app/crop_window.hpp"

#include <opencv2/imgproc.hpp>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::app::crop_window {

namespace {

// One channel that is non-zero wherever any channel of the mask is.
cv::Mat foreground_of(const cv::Mat& mask) {
  // Shares the caller's pixels, so the result is for reading only.
  if (mask.channels() == 1) return mask;
  std::vector<cv::Mat> planes;
  cv::split(mask, planes);
  // The comparison gives an 8-bit plane of 0 or 255 whatever the mask's depth, so the planes can
  // be joined bit by bit.
  cv::Mat any = planes[0] != 0;
  for (std::size_t i = 1; i < planes.size(); ++i) any |= (planes[i] != 0);
  return any;
}

}  // namespace

bool mask_has_foreground(const cv::Mat& mask) {
  return !mask.empty() && cv::countNonZero(foreground_of(mask)) > 0;
}

std::optional<std::array<long long, 4>> mask_bbox(const cv::Mat& mask) {
  if (mask.empty()) return std::nullopt;
  std::vector<cv::Point> points;
  cv::findNonZero(foreground_of(mask), points);
  if (points.empty()) return std::nullopt;
  const cv::Rect box = cv::boundingRect(points);
  // OpenCV's far edge is exclusive, hence the -1: x 10 with width 5 ends at 14.
  return std::array<long long, 4>{box.x, box.y, box.x + box.width - 1, box.y + box.height - 1};
}

namespace {

[[noreturn]] void refuse(const Json& value) {
  throw ValueError("not a crop window: " + json::dumps(value));
}

long long bound(const Json& value, std::string_view key, const Json& whole) {
  const Json* entry = json::find(value, key);
  // A number written as 3.0 is refused too. The error quotes the whole value, so a bad entry in a
  // nested box is shown with its letterbox.
  if (entry == nullptr || !entry->is_number_integer()) refuse(whole);
  return entry->get<long long>();
}

CropWindow plain(const Json& value, const Json& whole) {
  if (!value.is_object()) refuse(whole);
  const CropWindow window{bound(value, "x0", whole), bound(value, "y0", whole), bound(value, "x1", whole),
                          bound(value, "y1", whole)};
  // Equal corners pass: they are a window of one pixel.
  if (window.x0 < 0 || window.y0 < 0 || window.x1 < window.x0 || window.y1 < window.y0) refuse(whole);
  return window;
}

cv::Rect rect_of(const CropWindow& window) {
  return {static_cast<int>(window.x0), static_cast<int>(window.y0), static_cast<int>(window.width()),
          static_cast<int>(window.height())};
}

// Where the box lies on a letterbox canvas.
cv::Rect on_canvas(const LetterboxCropWindow& window) {
  // The halves round down, so an odd remainder goes to the right or bottom: a box 7 wide on a
  // canvas of 10 starts at 1 and leaves 2 after it.
  return {static_cast<int>((window.width - window.box.width()) / 2),
          static_cast<int>((window.height - window.box.height()) / 2), static_cast<int>(window.box.width()),
          static_cast<int>(window.box.height())};
}

void check_inside(const CropWindow& window, long long rows, long long cols) {
  // Corners are included, so x1 may be 99 in a picture of 100 columns, but not 100.
  if (window.x1 >= cols || window.y1 >= rows) {
    throw ValueError(fmt::format("crop window {} lies outside the picture ({}, {})",
                                 json::dumps(window_to_json(window)), rows, cols));
  }
}

}  // namespace

Json window_to_json(const Window& window) {
  if (const auto* letterbox = std::get_if<LetterboxCropWindow>(&window)) {
    return {{"box", window_to_json(letterbox->box)}, {"width", letterbox->width}, {"height", letterbox->height}};
  }
  const CropWindow& w = std::get<CropWindow>(window);
  return {{"x0", w.x0}, {"y0", w.y0}, {"x1", w.x1}, {"y1", w.y1}};
}

Window window_from_json(const Json& value) {
  if (!value.is_object()) refuse(value);
  // The "box" key alone decides which form is read.
  if (!value.contains("box")) return plain(value, value);
  LetterboxCropWindow window{plain(value["box"], value), bound(value, "width", value),
                             bound(value, "height", value)};
  if (window.width < window.box.width() || window.height < window.box.height()) refuse(value);
  return window;
}

const CropWindow& box(const Window& window) {
  if (const auto* letterbox = std::get_if<LetterboxCropWindow>(&window)) return letterbox->box;
  return std::get<CropWindow>(window);
}

cv::Mat crop(const Window& window, const cv::Mat& picture) {
  const CropWindow& plain_box = box(window);
  check_inside(plain_box, picture.rows, picture.cols);
  const cv::Mat part = picture(rect_of(plain_box));
  const auto* letterbox = std::get_if<LetterboxCropWindow>(&window);
  // The part is a view into the picture; the clone gives the caller pixels of its own.
  if (letterbox == nullptr) return part.clone();
  cv::Mat canvas = cv::Mat::zeros(static_cast<int>(letterbox->height), static_cast<int>(letterbox->width),
                                  picture.type());
  // Size and type match the canvas region, so copyTo writes into the canvas; on a mismatch it
  // would allocate a new picture and leave the canvas black.
  part.copyTo(canvas(on_canvas(*letterbox)));
  return canvas;
}

cv::Mat paste(const Window& window, const cv::Mat& picture, long long plate_height, long long plate_width) {
  const CropWindow& plain_box = box(window);
  check_inside(plain_box, plate_height, plate_width);
  const auto* letterbox = std::get_if<LetterboxCropWindow>(&window);
  const long long rows = letterbox ? letterbox->height : plain_box.height();
  const long long cols = letterbox ? letterbox->width : plain_box.width();
  if (picture.rows != rows || picture.cols != cols) {
    throw ValueError(fmt::format("a picture of ({}, {}) does not fit the window {}", picture.rows, picture.cols,
                                 json::dumps(window_to_json(window))));
  }
  cv::Mat plate = cv::Mat::zeros(static_cast<int>(plate_height), static_cast<int>(plate_width), picture.type());
  // The letterbox bars are dropped here; just the box's pixels reach the plate, and the rest stays
  // zero.
  const cv::Mat part = letterbox ? picture(on_canvas(*letterbox)) : picture;
  part.copyTo(plate(rect_of(plain_box)));
  return plate;
}

}  // namespace twk::app::crop_window
