/*
 * Finds the foreground of masks, and cuts windows out of plate-sized pictures and lays them back.
 * A window is either a plain box or a box with a letterbox canvas; box() gives the common part,
 * and the letterbox case is then chosen by std::get_if. crop() and paste() check the box against
 * the plate before building an OpenCV rectangle, and both place the scaled box through
 * on_canvas(), which is what makes one undo the other. Corners are inclusive here while cv::Rect
 * counts sizes, so conversions add or subtract one.
 */
#include "app/image/crop_window.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "core/errors.hpp"

namespace twk::app::crop_window {

namespace {

// One channel that is non-zero wherever any channel of the mask is.
cv::Mat foreground_of(const cv::Mat& mask) {
  // Shares the caller's pixels instead of copying them, so the result must not be written to.
  if (mask.channels() == 1) return mask;
  std::vector<cv::Mat> planes;
  cv::split(mask, planes);
  cv::Mat any = planes[0] != 0;
  for (std::size_t i = 1; i < planes.size(); ++i) any |= (planes[i] != 0);
  return any;
}

std::string bounds_text(const CropWindow& w) {
  return "(" + std::to_string(w.x0) + ", " + std::to_string(w.y0) + ", " + std::to_string(w.x1) +
         ", " + std::to_string(w.y1) + ")";
}

// Runs before the corners are narrowed to int or used to view pixels. As corners are inclusive, x1
// = 1919 passes on a plate 1920 wide and x1 = 1920 throws.
void check_on_plate(const CropWindow& w, long long rows, long long cols) {
  if (w.x0 < 0 || w.y0 < 0 || w.x1 >= cols || w.y1 >= rows || w.x1 < w.x0 || w.y1 < w.y0) {
    throw ValueError("Crop window " + bounds_text(w) + " does not lie on a " + std::to_string(cols) +
                     "x" + std::to_string(rows) + " picture");
  }
}

cv::Rect rect_of(const CropWindow& w) {
  return {static_cast<int>(w.x0), static_cast<int>(w.y0), static_cast<int>(w.width()),
          static_cast<int>(w.height())};
}

// Where the scaled box lies on a letterbox canvas: centred, and never past
// the canvas (a box that outgrew the common size is shrunk into it).
cv::Rect on_canvas(const LetterboxCropWindow& w) {
  // A 40x10 box with scale 2 on a 100x40 canvas: the canvas allows 2.5 and 4, so fit stays 2,
  // giving 80x20 at (10, 10). With scale 3 the width would limit it to 2.5, giving 100x25.
  const double fit = std::min({w.scale, static_cast<double>(w.width) / static_cast<double>(w.box.width()),
                               static_cast<double>(w.height) / static_cast<double>(w.box.height())});
  // A thin box can round to nothing (height 1 at fit 0.1 gives 0), and a resize needs at least one
  // pixel each way.
  const int cols = std::max(1, static_cast<int>(std::lround(static_cast<double>(w.box.width()) * fit)));
  const int rows = std::max(1, static_cast<int>(std::lround(static_cast<double>(w.box.height()) * fit)));
  return {static_cast<int>((w.width - cols) / 2), static_cast<int>((w.height - rows) / 2), cols, rows};
}

long long whole(const Json& item, const char* key) {
  const Json* value = json::field(item, key, json::Kind::Number);
  if (!value) throw ValueError(std::string("Crop window without '") + key + "'");
  // A fraction such as 1.5 is refused here, since get<long long> would silently cut it to 1.
  if (!value->is_number_integer()) {
    throw TypeError(std::string("Crop window '") + key + "' must be a whole number, not " +
                    std::string(json::type_name(*value)));
  }
  return value->get<long long>();
}

long long size(const Json& item, const char* key) {
  const long long n = whole(item, key);
  if (n < 1) throw ValueError(std::string("Crop window '") + key + "' must be at least 1");
  return n;
}

}  // namespace

bool mask_has_foreground(const cv::Mat& mask) {
  // countNonZero takes a single channel, so colour masks are folded into one first.
  return !mask.empty() && cv::countNonZero(foreground_of(mask)) > 0;
}

std::optional<Box> mask_bbox(const cv::Mat& mask) {
  if (mask.empty()) return std::nullopt;
  // Bounded straight from the pixels: a list of the object's points would be as
  // large as the object, and its allocations serialise the threads that
  // summarise masks side by side.
  cv::Mat foreground = foreground_of(mask);
  // Reached by single-channel masks of another depth. Because the type changes, the comparison
  // result gets a new buffer and the caller's pixels stay untouched.
  if (foreground.type() != CV_8UC1) foreground = foreground != 0;
  // OpenCV bounds the pixels of a view into a larger picture wrongly: bound a copy.
  if (!foreground.isContinuous()) foreground = foreground.clone();
  const cv::Rect box = cv::boundingRect(foreground);
  if (box.width <= 0 || box.height <= 0) return std::nullopt;
  // From position and size to inclusive corners: x 3 with width 5 ends at column 7.
  return Box{box.x, box.y, box.x + box.width - 1, box.y + box.height - 1};
}

std::vector<std::optional<Box>> boxes_from_masks(const std::vector<cv::Mat>& masks) {
  std::vector<std::optional<Box>> boxes;
  boxes.reserve(masks.size());
  for (const cv::Mat& mask : masks) boxes.push_back(mask_bbox(mask));
  return boxes;
}

Json window_to_json(const Window& window) {
  const CropWindow& b = box(window);
  Json item{{"x0", b.x0}, {"y0", b.y0}, {"x1", b.x1}, {"y1", b.y1}};
  if (const auto* letterbox = std::get_if<LetterboxCropWindow>(&window)) {
    // The presence of "width" is what makes window_from_json read the item back as a letterbox
    // window.
    item["width"] = letterbox->width;
    item["height"] = letterbox->height;
    item["scale"] = letterbox->scale;
  }
  return item;
}

std::optional<Window> window_from_json(const Json& item) {
  if (item.is_null()) return std::nullopt;
  if (!item.is_object()) {
    throw TypeError("A crop window must be an object, not " + std::string(json::type_name(item)));
  }
  const CropWindow b{whole(item, "x0"), whole(item, "y0"), whole(item, "x1"), whole(item, "y1")};
  // The plate's size is not known here, so a box past the right or bottom edge still passes;
  // crop() and paste() catch that.
  if (b.x0 < 0 || b.y0 < 0 || b.x1 < b.x0 || b.y1 < b.y0) {
    throw ValueError("Crop window " + bounds_text(b) + " is not a window on a plate");
  }
  if (!json::field(item, "width")) return b;
  const long long width = size(item, "width");
  const long long height = size(item, "height");
  // The default when "scale" is absent: a 100x50 box into 300x100 could grow 3 times across but 2
  // times down, so the fit is 2.
  const double fit = std::min(static_cast<double>(width) / static_cast<double>(b.width()),
                              static_cast<double>(height) / static_cast<double>(b.height()));
  return LetterboxCropWindow{b, width, height, json::get_float(item, "scale", fit)};
}

// The reference points into the variant, so the window must outlive it and not be reassigned
// meanwhile.
const CropWindow& box(const Window& window) {
  if (const auto* letterbox = std::get_if<LetterboxCropWindow>(&window)) return letterbox->box;
  return std::get<CropWindow>(window);
}

cv::Mat crop(const Window& window, const cv::Mat& picture) {
  const CropWindow& plain = box(window);
  check_on_plate(plain, picture.rows, picture.cols);
  const cv::Mat part = picture(rect_of(plain));
  const auto* letterbox = std::get_if<LetterboxCropWindow>(&window);
  // The part is a view into the picture; the clone gives the cut its own pixels, so later changes
  // to either do not show in the other.
  if (letterbox == nullptr) return part.clone();
  const cv::Rect place = on_canvas(*letterbox);
  cv::Mat canvas = cv::Mat::zeros(static_cast<int>(letterbox->height), static_cast<int>(letterbox->width),
                                  picture.type());
  // The view of the canvas already has the target size and type, so resize writes through it into
  // the canvas instead of allocating a new picture.
  cv::resize(part, canvas(place), place.size(), 0, 0, cv::INTER_AREA);
  return canvas;
}

cv::Mat paste(const Window& window, const cv::Mat& picture, long long plate_height, long long plate_width) {
  const CropWindow& plain = box(window);
  check_on_plate(plain, plate_height, plate_width);
  const auto* letterbox = std::get_if<LetterboxCropWindow>(&window);
  // The picture must have the size crop() produces: the whole canvas for a letterbox window, the
  // box itself otherwise.
  const long long rows = letterbox ? letterbox->height : plain.height();
  const long long cols = letterbox ? letterbox->width : plain.width();
  if (picture.rows != rows || picture.cols != cols) {
    throw ValueError("A " + std::to_string(picture.cols) + "x" + std::to_string(picture.rows) +
                     " picture does not fit crop window " + bounds_text(plain));
  }
  cv::Mat plate = cv::Mat::zeros(static_cast<int>(plate_height), static_cast<int>(plate_width), picture.type());
  if (letterbox == nullptr) {
    picture.copyTo(plate(rect_of(plain)));
  } else {
    // Takes the same rectangle crop() filled, so the zero margins are dropped before the part is
    // scaled back to the box.
    cv::resize(picture(on_canvas(*letterbox)), plate(rect_of(plain)), rect_of(plain).size(), 0, 0,
               cv::INTER_LINEAR);
  }
  return plate;
}

std::set<long long> isolated_growth_frames(const std::map<long long, double>& long_sides) {
  std::set<long long> spikes;
  if (long_sides.size() < 3) return spikes;
  for (auto it = long_sides.begin(); it != long_sides.end(); ++it) {
    double neighbours = 0.0;
    if (it != long_sides.begin()) neighbours = std::prev(it)->second;
    // Neighbours are adjacent keys in the map, whatever the gap between their numbers: with keys
    // 9, 12 and 20, frame 20 is compared with 12.
    if (std::next(it) != long_sides.end()) neighbours = std::max(neighbours, std::next(it)->second);
    // For sides 100, 400, 110 the limit at the middle is 165, so 400 is a spike; with 420 as the
    // last side it is 630, so it is not. A side exactly at the limit does not count.
    if (it->second > GROWTH_FACTOR * neighbours) spikes.insert(it->first);
  }
  return spikes;
}

}  // namespace twk::app::crop_window
