#pragma once
// A drawn clip with a known answer for the video tracker's tests and
// benchmarks (header only): a textured figure walks 3 px
// a frame across a textured background for 60 frames while two occluders of
// a similar colour cross in front of it, the first hiding its lower part, the
// second hiding it whole for a few frames. The truth of a frame is the part of
// the figure that shows. The clip is drawn on a 320x180 grid and scaled.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace twk::models::scene_library {

inline constexpr int OCCLUSION_FRAMES = 60;
inline constexpr int FIGURE_STEP = 3;
// Frames where fewer pixels of the figure show (on the 320x180 grid) are not scored.
inline constexpr int SCORED_PIXELS = 200;

// What the figures are measured as, on the 320x180 grid.
struct OcclusionFigures {
  double mean_iou = 0;        // over the scored frames
  double min_area_ratio = 0;  // the mask's area over the visible truth's, on the scored frames
  double max_area_ratio = 0;
  double max_centroid_step = 0;  // between neighbouring scored frames; infinite where a scored mask is empty
  int worst_recovery = 0;        // frames after an occlusion ends until the IoU is above 0.7 again
};

class OcclusionScene {
 public:
  explicit OcclusionScene(double scale = 1.0) : scale_(scale) {
    background_ = texture({320, 180}, {125, 125, 125}, 75, 1);
    figure_ = texture({320, 180}, {60, 130, 210}, 80, 2);
    occluders_ = {texture({320, 180}, {70, 120, 200}, 80, 3), texture({320, 180}, {55, 135, 215}, 80, 4)};
  }

  cv::Size size() const { return {static_cast<int>(std::lround(320 * scale_)), static_cast<int>(std::lround(180 * scale_))}; }
  double scale() const { return scale_; }

  cv::Mat picture(int frame) const {
    cv::Mat base = background_.clone();
    shifted(figure_, figure_x(frame)).copyTo(base, figure(frame));
    for (int i = 0; i < 2; ++i) shifted(occluders_[i], occluder_x(i, frame)).copyTo(base, occluder(i, frame));
    return scaled(base, cv::INTER_LINEAR);
  }

  // The visible part of the figure, 0/255.
  cv::Mat visible(int frame) const { return scaled(visible_base(frame), cv::INTER_NEAREST); }

  // Pins down the figure's middle (head, chest, legs) as fractions of the picture.
  std::vector<std::array<double, 2>> pins(int frame) const {
    std::vector<std::array<double, 2>> out;
    for (const int y : {64, 92, 120}) out.push_back({figure_x(frame) / 320.0, y / 180.0});
    return out;
  }

  OcclusionFigures figures(const std::map<int, cv::Mat>& masks) const {
    OcclusionFigures out;
    std::vector<double> ious(OCCLUSION_FRAMES, 0.0);
    std::optional<cv::Point2d> last;
    double total = 0;
    int scored = 0;
    out.min_area_ratio = std::numeric_limits<double>::infinity();
    for (int f = 0; f < OCCLUSION_FRAMES; ++f) {
      const auto found = masks.find(f);
      cv::Mat mask = found == masks.end() || found->second.empty() ? cv::Mat::zeros(180, 320, CV_8UC1)
                                                                   : found->second > 127;
      if (mask.size() != cv::Size(320, 180)) cv::resize(mask, mask, {320, 180}, 0, 0, cv::INTER_AREA);
      mask = mask > 127;
      const cv::Mat truth = visible_base(f);
      const double either = cv::countNonZero(mask | truth);
      ious[f] = either == 0 ? 1.0 : cv::countNonZero(mask & truth) / either;
      const int shown = cv::countNonZero(truth);
      if (shown < SCORED_PIXELS) {
        last.reset();
        continue;
      }
      total += ious[f];
      ++scored;
      const double ratio = cv::countNonZero(mask) / static_cast<double>(shown);
      out.min_area_ratio = std::min(out.min_area_ratio, ratio);
      out.max_area_ratio = std::max(out.max_area_ratio, ratio);
      const cv::Moments m = cv::moments(mask, true);
      const std::optional<cv::Point2d> centre =
          m.m00 > 0 ? std::optional<cv::Point2d>({m.m10 / m.m00, m.m01 / m.m00}) : std::nullopt;
      if (!centre) out.max_centroid_step = std::numeric_limits<double>::infinity();
      if (centre && last) out.max_centroid_step = std::max(out.max_centroid_step, cv::norm(*centre - *last));
      last = centre;
    }
    out.mean_iou = scored == 0 ? 0 : total / scored;
    for (const int end : occlusion_ends()) {
      int f = end;
      while (f < OCCLUSION_FRAMES && ious[f] <= 0.7) ++f;
      out.worst_recovery = std::max(out.worst_recovery, f - end);
    }
    return out;
  }

 private:
  static cv::Mat texture(cv::Size size, cv::Scalar base, int spread, int seed) {
    cv::Mat noise(size, CV_16SC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(-spread), cv::Scalar::all(spread));
    cv::GaussianBlur(noise, noise, cv::Size(3, 3), 0.8);
    cv::Mat out;
    cv::Mat(noise + base).convertTo(out, CV_8UC3);
    return out;
  }

  static int figure_x(int frame) { return 40 + FIGURE_STEP * frame; }
  static int occluder_x(int i, int frame) { return i == 0 ? 150 - 3 * frame : 264 - 4 * frame; }

  // A texture drawn `x` px to the right of where it was made (it moves with its owner).
  static cv::Mat shifted(const cv::Mat& texture, int x) {
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, x, 0, 1, 0);
    cv::Mat out;
    cv::warpAffine(texture, out, move, texture.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    return out;
  }

  static cv::Mat figure(int frame) {
    cv::Mat mask = cv::Mat::zeros(180, 320, CV_8UC1);
    cv::ellipse(mask, {figure_x(frame), 104}, {14, 30}, 0, 0, 360, 255, -1);
    cv::circle(mask, {figure_x(frame), 64}, 10, 255, -1);
    return mask;
  }

  static cv::Mat occluder(int i, int frame) {
    cv::Mat mask = cv::Mat::zeros(180, 320, CV_8UC1);
    const cv::Rect box = i == 0 ? cv::Rect(occluder_x(0, frame), 100, 30, 70) : cv::Rect(occluder_x(1, frame), 40, 60, 135);
    mask(box & cv::Rect(0, 0, 320, 180)).setTo(255);
    return mask;
  }

  static cv::Mat visible_base(int frame) { return figure(frame) & ~(occluder(0, frame) | occluder(1, frame)); }

  // The first frame after each run of frames where an occluder covers part of the figure.
  static std::vector<int> occlusion_ends() {
    std::vector<int> ends;
    bool covered = false;
    for (int f = 0; f < OCCLUSION_FRAMES; ++f) {
      const bool now = cv::countNonZero(visible_base(f)) < cv::countNonZero(figure(f));
      if (covered && !now) ends.push_back(f);
      covered = now;
    }
    return ends;
  }

  cv::Mat scaled(const cv::Mat& base, int interpolation) const {
    if (scale_ == 1.0) return base;
    cv::Mat out;
    cv::resize(base, out, size(), 0, 0, interpolation);
    return out;
  }

  double scale_;
  cv::Mat background_;
  cv::Mat figure_;
  std::vector<cv::Mat> occluders_;
};

}  // namespace twk::models::scene_library
