#include "app/crop_window.hpp"

#include <opencv2/imgproc.hpp>
#include <vector>

namespace twk::app::crop_window {

namespace {

// One channel that is non-zero wherever any channel of the mask is.
cv::Mat foreground_of(const cv::Mat& mask) {
  if (mask.channels() == 1) return mask;
  std::vector<cv::Mat> planes;
  cv::split(mask, planes);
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
  return std::array<long long, 4>{box.x, box.y, box.x + box.width - 1, box.y + box.height - 1};
}

}  // namespace twk::app::crop_window
