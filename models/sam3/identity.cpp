#include "models/sam3/identity.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace twk::models::sam3::identity {
namespace {

// A colour's bin: 8 levels a channel, coarse enough that a change of light
// or compression moves few pixels across bins.
constexpr int LEVELS = 8;
constexpr int BINS = LEVELS * LEVELS * LEVELS;
// The level a band's mean colour is brought to, channel by channel.
constexpr double MIDDLE = 110;
// A band shows when it holds this share of its box's rows' pixels at least.
constexpr double SHOWN = 0.05;
// A mask may be this much larger in area than the object before it counts
// against it: a walker's stride and the edge's blur grow him by a third.
constexpr double AREA_SLACK = 1.5;

int bin_of(const cv::Vec3b& c) {
  return (c[0] * LEVELS / 256) * LEVELS * LEVELS + (c[1] * LEVELS / 256) * LEVELS + c[2] * LEVELS / 256;
}

// How far `value` goes past `limit` times `base`, as a factor under 1 (1 within it).
double within(double value, double base, double limit) {
  if (base <= 0 || value <= limit * base) return 1.0;
  return limit * base / value;
}

}  // namespace

Look look_of(const cv::Mat& bgr, const cv::Mat& mask) {
  Look out;
  const cv::Rect box = cv::boundingRect(mask);
  out.area = cv::countNonZero(mask);
  if (box.empty()) return out;
  for (int b = 0; b < BANDS; ++b) {
    const int top = box.y + box.height * b / BANDS;
    const int bottom = box.y + box.height * (b + 1) / BANDS;
    // The band's colours over their mean, channel by channel: light that
    // rises or falls over the shot moves them all alike and is taken out.
    const cv::Rect rows(box.x, top, box.width, bottom - top);
    const cv::Scalar mean = cv::mean(bgr(rows), mask(rows));
    cv::Vec3d gain;
    for (int k = 0; k < 3; ++k) gain[k] = MIDDLE / std::max(mean[k], 1.0);
    std::vector<float> counts(BINS, 0.0F);
    double total = 0;
    for (int y = top; y < bottom; ++y) {
      const auto* c = bgr.ptr<cv::Vec3b>(y);
      const auto* m = mask.ptr<std::uint8_t>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        if (m[x] == 0) continue;
        const cv::Vec3b level(cv::saturate_cast<uchar>(c[x][0] * gain[0]), cv::saturate_cast<uchar>(c[x][1] * gain[1]),
                              cv::saturate_cast<uchar>(c[x][2] * gain[2]));
        counts[static_cast<std::size_t>(bin_of(level))] += 1.0F;
        total += 1;
      }
    }
    if (total < SHOWN * box.width * std::max(bottom - top, 1)) continue;
    for (float& count : counts) count = static_cast<float>(count / total);
    out.bands[static_cast<std::size_t>(b)] = std::move(counts);
  }
  return out;
}

double likeness(const Look& object, const Look& seen) {
  double overlap = 0;
  int compared = 0;
  for (std::size_t b = 0; b < object.bands.size(); ++b) {
    if (object.bands[b].empty() || seen.bands[b].empty()) continue;
    double coefficient = 0;
    for (std::size_t i = 0; i < object.bands[b].size(); ++i) {
      coefficient += std::sqrt(static_cast<double>(object.bands[b][i]) * seen.bands[b][i]);
    }
    overlap += coefficient;
    ++compared;
  }
  const double colours = compared == 0 ? 0.0 : overlap / compared;
  return colours * within(seen.area, object.area, AREA_SLACK);
}

}  // namespace twk::models::sam3::identity
