/*
 * Renders brush strokes and carried marks into one-channel marks maps, and uses a layer's kept
 * pictures to decide whether and where a frame needs recomputing. A map starts UNPAINTED, takes
 * the carried picture, then the strokes on top; the hand area is the same rendering without
 * carried marks. Sizes passed as PlateSize are (height, width), whereas the rendering functions
 * take width first. Boxes hold inclusive bounds in the order x0, y0, x1, y1, from marks_box
 * through union_box to recompute_window.
 */
#include "app/image/trimap_mark_maps.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image/atomic_io.hpp"
#include "app/image/crop_window.hpp"
#include "app/names.hpp"
#include "app/trimap.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::app::trimap_marks {
namespace {

stdfs::path kept_picture(const stdfs::path& alpha_dir, std::string_view kind, long long disk) {
  const stdfs::path folder = alpha_dir / std::string(kind);
  return folder / names::seq_name(folder, disk, "png");
}

// Missing, undecodable and wrongly sized pictures all give the same empty result, so callers can
// compare what they get pixel by pixel with a plate-sized map.
std::optional<cv::Mat> read_grey(const stdfs::path& path, PlateSize size) {
  std::error_code error;
  if (!stdfs::is_regular_file(path, error)) return std::nullopt;
  cv::Mat picture = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  if (picture.empty() || picture.rows != size.first || picture.cols != size.second) return std::nullopt;
  return picture;
}

unsigned char value_of(const std::string& kind, const Json& mark) {
  if (kind == "fg") return MARK_FOREGROUND;
  if (kind == "bg") return MARK_BACKGROUND;
  if (kind == "unknown") return MARK_UNKNOWN;
  throw ValueError("unknown trimap mark kind " + values::repr(Json(kind)) + " in " + values::repr(mark));
}

void draw_stroke(cv::Mat& map, const TrimapMark& mark) {
  const Json& data = mark.data();
  const Json* kind = json::find(data, "kind");
  const Json* points = json::find(data, "points");
  if (kind == nullptr || !kind->is_string() || points == nullptr || !points->is_array()) {
    throw ValueError("a trimap mark is a stroke with a kind and points, not " + values::repr(data));
  }
  const unsigned char value = value_of(kind->get<std::string>(), data);
  const Json* radius_value = json::find(data, "radius");
  // A stroke without a radius gets 1; a negative one becomes 0, which still marks the points and a
  // line one pixel wide.
  const int radius = std::max(0, static_cast<int>(radius_value ? values::to_int(*radius_value) : 1));
  // All points are converted before anything is drawn, so a malformed point throws with none of
  // its stroke in the map.
  std::vector<cv::Point> line;
  for (const Json& point : *points) {
    if (!point.is_array() || point.size() != 2) throw ValueError("a stroke point is [x, y], not " + values::repr(point));
    line.emplace_back(static_cast<int>(std::lround(values::to_float(point[0]))),
                      static_cast<int>(std::lround(values::to_float(point[1]))));
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    cv::circle(map, line[i], radius, cv::Scalar(value), cv::FILLED);
    // The line is as wide as the discs: radius 3 gives a thickness of 7. The discs round the ends
    // and joints, and a single point leaves just its disc.
    if (i > 0) cv::line(map, line[i - 1], line[i], cv::Scalar(value), 2 * radius + 1);
  }
}

}  // namespace

bool takes_marks(std::string_view engine) { return engine == "mematte"; }

// Tests only that the file exists; whether it decodes, or has the plate's size, is left to the
// reader of the path.
std::optional<stdfs::path> kept_trimap_path(const stdfs::path& alpha_dir, long long disk) {
  const stdfs::path path = kept_picture(alpha_dir, clip_layout::MEMATTE_TRIMAP_BASE, disk);
  std::error_code error;
  if (!stdfs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

stdfs::path carried_map_path(const stdfs::path& alpha_dir, long long disk) {
  return kept_picture(alpha_dir, clip_layout::MEMATTE_CARRIED_MARKS, disk);
}

std::optional<cv::Mat> read_carried_map(const stdfs::path& path, PlateSize size) { return read_grey(path, size); }

cv::Mat render_marks_map(const std::vector<TrimapMark>& marks, long long width, long long height,
                         const std::optional<cv::Mat>& carried, const RenderOptions& options) {
  cv::Mat map(static_cast<int>(height), static_cast<int>(width), CV_8UC1, cv::Scalar(UNPAINTED));
  // A carried picture of another size is passed over silently, leaving the strokes on an unpainted
  // map.
  if (carried && carried->size() == map.size()) {
    carried->copyTo(map);
    // Tagging must come before the strokes: afterwards, Background drawn by hand would be tagged
    // as carried too, and settling could then remove it.
    if (options.tag_carried) map.setTo(MARK_CARRIED_BACKGROUND, map == MARK_BACKGROUND);
  }
  // Where strokes overlap, the later one wins, and any stroke covers carried marks.
  for (const TrimapMark& mark : marks) draw_stroke(map, mark);
  return map;
}

void write_marks_map(const stdfs::path& path, const cv::Mat& map) {
  std::error_code error;
  stdfs::create_directories(path.parent_path(), error);
  if (!atomic_io::atomic_imwrite(path, map)) {
    throw OSError("could not write the marks map " + path.string(), std::make_error_code(std::errc::io_error));
  }
}

std::optional<Box> marks_box(const cv::Mat& map) { return crop_window::mask_bbox(map != UNPAINTED); }

long long write_hand_area(const stdfs::path& alpha_dir, long long disk, const std::vector<TrimapMark>& marks,
                          long long width, long long height) {
  const stdfs::path path = kept_picture(alpha_dir, clip_layout::MEMATTE_HAND_MARKS, disk);
  const cv::Mat map = render_marks_map(marks, width, height, std::nullopt);
  // Tests painted pixels, not the number of strokes, so strokes lying wholly outside the plate
  // also count as none and remove the earlier picture.
  if (cv::countNonZero(map != UNPAINTED) == 0) {
    std::error_code ignored;
    stdfs::remove(path, ignored);
    return 0;
  }
  write_marks_map(path, map);
  return 1;
}

bool recompute_leaves_frame(const stdfs::path& alpha_dir, long long disk, const std::vector<TrimapMark>& marks,
                            const std::optional<cv::Mat>& carried, const cv::Mat& mask, PlateSize size) {
  const std::optional<cv::Mat> base = read_grey(kept_picture(alpha_dir, clip_layout::MEMATTE_TRIMAP_BASE, disk), size);
  const std::optional<cv::Mat> used = read_grey(kept_picture(alpha_dir, clip_layout::MEMATTE_VIEW_TRIMAP, disk), size);
  // Without both pictures nothing can be compared, so the frame is reported as not left unchanged.
  if (!base || !used) return false;
  cv::Mat sure = mask.clone();
  // Settling combines this mask bitwise with 8-bit comparison masks, so another type is converted
  // first, 1.0 becoming 255.
  if (sure.type() != CV_8UC1) sure.convertTo(sure, CV_8UC1, 255.0);
  const cv::Mat map = render_marks_map(marks, size.second, size.first, carried, {.tag_carried = true});
  // Follows the order settle, then paint: a carried mark settled to UNPAINTED lets the base trimap
  // show through. One differing pixel is enough for a false result.
  const cv::Mat settled = settle_carried_background(map, base, sure);
  const cv::Mat remade = apply_marks_map(*base, settled);
  return cv::countNonZero(remade != *used) == 0;
}

bool can_paste_back(const stdfs::path& alpha_dir, long long disk, PlateSize size) {
  const stdfs::path alpha = alpha_dir / names::seq_name(alpha_dir, disk, "png");
  return read_grey(alpha, size).has_value() && kept_trimap_path(alpha_dir, disk).has_value();
}

// A missing or unreadable hand area gives no box, and union_box then returns its first box
// unchanged.
std::optional<Box> earlier_marks_box(const stdfs::path& alpha_dir, long long disk) {
  const stdfs::path path = kept_picture(alpha_dir, clip_layout::MEMATTE_HAND_MARKS, disk);
  std::error_code error;
  if (!stdfs::is_regular_file(path, error)) return std::nullopt;
  const cv::Mat hand = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  if (hand.empty()) return std::nullopt;
  return marks_box(hand);
}

Box union_box(const Box& box, const std::optional<Box>& other) {
  if (!other) return box;
  return {std::min(box[0], (*other)[0]), std::min(box[1], (*other)[1]), std::max(box[2], (*other)[2]),
          std::max(box[3], (*other)[3])};
}

// Each side is worked out alone. With bounds 10..20, margin 5, least size 64 and limit 100: the
// margin gives 5..25, 21 px long; the missing 43 are split 21 and 22, giving -16..47; shifting
// onto the plate gives 0..63.
Box recompute_window(const Box& box, double margin_px, long long min_short_side, PlateSize size) {
  const auto [height, width] = size;
  const auto margin = static_cast<long long>(std::ceil(std::max(margin_px, 0.0)));
  // One side: grown by the margin, widened about its centre to the least size, on the plate.
  const auto side = [&](long long lo, long long hi, long long limit) -> std::pair<long long, long long> {
    lo -= margin;
    hi += margin;
    // Capped at the plate, so a plate smaller than the least size asks for its whole side and no
    // more.
    const long long want = std::min(min_short_side, limit);
    if (hi - lo + 1 < want) {
      const long long grow = want - (hi - lo + 1);
      lo -= grow / 2;
      hi += grow - grow / 2;
    }
    // Shifts the window instead of clipping it, so the length is kept; `lo` is negative here, so
    // subtracting it raises `hi`.
    if (lo < 0) {
      hi -= lo;
      lo = 0;
    }
    if (hi > limit - 1) {
      lo -= hi - (limit - 1);
      hi = limit - 1;
    }
    // A window longer than the plate ends with `lo` below 0 after the shift back: 10..40 with
    // margin 30 and limit 50 gives -41..49, cut to 0..49.
    return {std::max(lo, 0LL), hi};
  };
  const auto [x0, x1] = side(box[0], box[2], width);
  const auto [y0, y1] = side(box[1], box[3], height);
  return {x0, y0, x1, y1};
}

}  // namespace twk::app::trimap_marks
