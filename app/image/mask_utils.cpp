/*
 * Cleans up 8-bit masks by a threshold policy, by removing specks, holes and border, or by erosion
 * and dilation. Specks and holes share one connected-component helper: holes are first turned into
 * white components of an inverted picture. The preprocess and the morphology work on a clone,
 * while a policy that keeps the mask returns a cv::Mat sharing the caller's pixels.
 */
#include "app/image/mask_utils.hpp"

#include <algorithm>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::app::mask_utils {
namespace {

// Zeroes the components of `binary` (8-connected, value 255) of at most `max_px`
// pixels, or every component when `max_px` is negative.
void drop_small(cv::Mat& binary, long long max_px) {
  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8);
  // Label 0 is the background, so counting starts at 1.
  for (int label = 1; label < count; ++label) {
    if (max_px < 0 || stats.at<int>(label, cv::CC_STAT_AREA) <= max_px) {
      binary.setTo(0, labels == label);
    }
  }
}

cv::Mat brush(long long radius) {
  // The odd size gives the brush a centre pixel: radius 1 makes it 3x3.
  const int size = static_cast<int>(2 * radius + 1);
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, {size, size});
}

}  // namespace

cv::Mat apply_edge_light_mask_policy(const cv::Mat& mask, std::string_view policy) {
  if (policy == "auto" || policy == "soft") return mask;
  if (policy == "hard") {
    cv::Mat out;
    cv::threshold(mask, out, 127, 255, cv::THRESH_BINARY);
    return out;
  }
  throw ValueError("unknown mask policy " + text::repr(policy));
}

cv::Mat apply_input_mask_preprocess(const cv::Mat& mask, const PreprocessOptions& options) {
  cv::Mat out = mask.clone();
  // Specks go before holes, so one lying inside a hole counts toward that hole's area.
  if (options.dots > 0) drop_small(out, options.dots);
  if (options.holes > 0 || options.fill_all_holes_flag) {
    // Holes are background components that do not touch the edge.
    cv::Mat background = 255 - out;
    cv::Mat padded;
    // The white ring joins all background at the picture's edge to the corner (0, 0), so one fill
    // clears it and leaves only enclosed regions.
    cv::copyMakeBorder(background, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, 255);
    cv::floodFill(padded, cv::Point(0, 0), 0);
    cv::Mat holes = padded(cv::Rect(1, 1, out.cols, out.rows)).clone();
    cv::Mat kept = holes.clone();
    // `kept` ends up with the holes too large to fill; -1 empties it, so the subtraction below
    // then yields every hole.
    drop_small(kept, options.fill_all_holes_flag ? -1 : options.holes);
    out.setTo(255, holes - kept);
  }
  if (options.border > 0) {
    // Capped at the longer side before narrowing to int; a wider band clears no more.
    const int b = static_cast<int>(std::min<long long>(options.border, std::max(out.rows, out.cols)));
    out.rowRange(0, std::min(b, out.rows)).setTo(0);
    out.rowRange(std::max(0, out.rows - b), out.rows).setTo(0);
    out.colRange(0, std::min(b, out.cols)).setTo(0);
    out.colRange(std::max(0, out.cols - b), out.cols).setTo(0);
  }
  return out;
}

cv::Mat apply_mask_morph(const cv::Mat& mask, long long erode, long long dilate) {
  // A copy: erode and dilate work in place, and a cv::Mat copy shares the caller's pixels.
  cv::Mat out = mask.clone();
  if (erode > 0) {
    // Outside the picture counts as empty, so a mask touching the edge is eaten away there too.
    cv::erode(out, out, brush(erode), {-1, -1}, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  }
  if (dilate > 0) {
    cv::dilate(out, out, brush(dilate), {-1, -1}, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  }
  return out;
}

}  // namespace twk::app::mask_utils
