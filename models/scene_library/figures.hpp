#pragma once
// The figures an engine's answer is scored by against a scene's truth.

#include <map>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::models::scene_library {

// The sum of absolute differences between an alpha and the truth (both float
// 0..1), over the pixels of `where` (all of them when empty).
double sad(const cv::Mat& alpha, const cv::Mat& truth, const cv::Mat& where = cv::Mat());

// An alpha's SAD to the truth over that of the truth cut at one half (the
// hard mask an engine starts from): below 1 the alpha is better than the mask.
double sad_ratio(const cv::Mat& alpha, const cv::Mat& truth, const cv::Mat& where = cv::Mat());

// Intersection over union of two masks (nonzero is set); 1 when both are empty.
double iou(const cv::Mat& mask, const cv::Mat& truth);

// The share of the mask that is on the truth; 1 for an empty mask.
double precision(const cv::Mat& mask, const cv::Mat& truth);

// A track scored frame by frame against the visible truth. A frame with no
// mask counts as an empty one; masks of another size are resized to the
// truth's. Frames where fewer than `scored_pixels` of the truth show are
// left out of the mean.
struct TrackFigures {
  std::vector<double> iou;        // every frame's
  std::vector<double> precision;  // every frame's; 1 where no mask was given
  std::vector<bool> scored;
  double mean_iou = 0;  // over the scored frames
};
TrackFigures track_figures(const std::map<int, cv::Mat>& masks, const std::vector<cv::Mat>& truth,
                           int scored_pixels = 64);

}  // namespace twk::models::scene_library
