/*
 * Scores alphas by summed pixel differences and masks by pixel counts. track_figures walks the
 * truth frame by frame, brings each mask to 0/255 at the truth's size and passes it to iou and
 * precision. Its result vectors are indexed by frame number, unscored frames included; only the
 * mean skips those.
 */
#include "models/scene_library/figures.hpp"

#include <opencv2/imgproc.hpp>

namespace twk::models::scene_library {

double sad(const cv::Mat& alpha, const cv::Mat& truth, const cv::Mat& where) {
  return where.empty() ? cv::norm(alpha, truth, cv::NORM_L1) : cv::norm(alpha, truth, cv::NORM_L1, where);
}

double sad_ratio(const cv::Mat& alpha, const cv::Mat& truth, const cv::Mat& where) {
  cv::Mat hard;
  // The comparison gives 0 or 255, so the factor makes the cut a 0..1 float image like the truth;
  // exactly 0.5 falls to 0.
  cv::Mat(truth > 0.5F).convertTo(hard, CV_32F, 1.0 / 255.0);
  return sad(alpha, truth, where) / sad(hard, truth, where);
}

double iou(const cv::Mat& mask, const cv::Mat& truth) {
  const double either = cv::countNonZero((mask != 0) | (truth != 0));
  return either == 0 ? 1.0 : cv::countNonZero((mask != 0) & (truth != 0)) / either;
}

double precision(const cv::Mat& mask, const cv::Mat& truth) {
  const double set = cv::countNonZero(mask);
  return set == 0 ? 1.0 : cv::countNonZero((mask != 0) & (truth != 0)) / set;
}

TrackFigures track_figures(const std::map<int, cv::Mat>& masks, const std::vector<cv::Mat>& truth,
                           int scored_pixels) {
  TrackFigures out;
  double total = 0;
  int scored = 0;
  for (std::size_t f = 0; f < truth.size(); ++f) {
    const auto found = masks.find(static_cast<int>(f));
    cv::Mat mask = found == masks.end() || found->second.empty() ? cv::Mat::zeros(truth[f].size(), CV_8UC1)
                                                                 : cv::Mat(found->second != 0);
    if (mask.size() != truth[f].size()) {
      cv::resize(mask, mask, truth[f].size(), 0, 0, cv::INTER_LINEAR);
      // Interpolation leaves grey edge values, and iou counts any nonzero pixel as set; without
      // this cut the mask would grow.
      mask = mask > 127;
    }
    out.iou.push_back(iou(mask, truth[f]));
    out.precision.push_back(precision(mask, truth[f]));
    out.scored.push_back(cv::countNonZero(truth[f]) >= scored_pixels);
    if (out.scored.back()) {
      total += out.iou.back();
      ++scored;
    }
  }
  out.mean_iou = scored == 0 ? 0 : total / scored;
  return out;
}

}  // namespace twk::models::scene_library
