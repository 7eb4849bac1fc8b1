#include "models/sam3/identity.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace twk::models::sam3::identity {
namespace {

// A colour's bins: 8 levels a channel. Each pixel is shared between the two
// nearest levels of each channel by how near it lies to each, so that a
// change of light or compression moves shares a little, not whole pixels
// across a bin's edge.
constexpr int LEVELS = 8;
constexpr int BINS = LEVELS * LEVELS * LEVELS;
constexpr double LEVEL_WIDTH = 256.0 / LEVELS;
// The brightness the mask's mean is brought to: light that rises or falls
// over the shot moves every colour alike and is taken out. One gain for the
// whole mask, so that each band keeps its own colours (a band's own gain
// would make every plain band grey).
constexpr double MIDDLE = 110;
// A band shows when it holds this share of its box's rows' pixels at least.
constexpr double SHOWN = 0.05;
// A mask may be this much larger in area than the object before it counts
// against it: a walker's stride and the edge's blur grow him by a third.
constexpr double AREA_SLACK = 1.5;

// Adds `weight` of the colour `c` (levels, any real value) to `counts`.
void add_soft(std::vector<float>& counts, const cv::Vec3d& c) {
  int low[3];
  double high_share[3];
  for (int k = 0; k < 3; ++k) {
    const double at = std::clamp(c[k] / LEVEL_WIDTH - 0.5, 0.0, LEVELS - 1.0);
    low[k] = std::min(static_cast<int>(at), LEVELS - 2);
    high_share[k] = at - low[k];
  }
  for (int corner = 0; corner < 8; ++corner) {
    double weight = 1;
    int bin = 0;
    for (int k = 0; k < 3; ++k) {
      const int up = (corner >> k) & 1;
      weight *= up != 0 ? high_share[k] : 1.0 - high_share[k];
      bin = bin * LEVELS + low[k] + up;
    }
    counts[static_cast<std::size_t>(bin)] += static_cast<float>(weight);
  }
}

// How far `value` goes past `limit` times `base`, as a factor under 1 (1 within it).
double within(double value, double base, double limit) {
  if (base <= 0 || value <= limit * base) return 1.0;
  return limit * base / value;
}

// How alike a seen look's colours are to the object's, 0..1: each band the
// seen mask shows against the object's same band or a next one, whichever it
// is most alike to, on the mean. A mask of part of the object (its head left
// behind, or hidden) cuts its box into other bands, its top band the
// object's middle one.
double colour_overlap(const Look& object, const Look& seen) {
  double overlap = 0;
  int compared = 0;
  for (std::size_t b = 0; b < seen.bands.size(); ++b) {
    const std::vector<float>& band = seen.bands[b];
    if (band.empty()) continue;
    double best = 0;
    for (std::size_t o = b == 0 ? 0 : b - 1; o <= std::min(b + 1, object.bands.size() - 1); ++o) {
      const std::vector<float>& own = object.bands[o];
      if (own.empty()) continue;
      double coefficient = 0;
      for (std::size_t i = 0; i < own.size(); ++i) coefficient += std::sqrt(static_cast<double>(own[i]) * band[i]);
      best = std::max(best, coefficient);
    }
    overlap += best;
    ++compared;
  }
  return compared == 0 ? 0.0 : overlap / compared;
}

}  // namespace

Look look_of(const cv::Mat& bgr, const cv::Mat& mask) {
  Look out;
  const cv::Rect box = cv::boundingRect(mask);
  out.area = cv::countNonZero(mask);
  if (box.empty()) return out;
  const cv::Scalar mean = cv::mean(bgr(box), mask(box));
  const double gain = MIDDLE / std::max((mean[0] + mean[1] + mean[2]) / 3, 1.0);
  for (int b = 0; b < BANDS; ++b) {
    const int top = box.y + box.height * b / BANDS;
    const int bottom = box.y + box.height * (b + 1) / BANDS;
    std::vector<float> counts(BINS, 0.0F);
    double total = 0;
    for (int y = top; y < bottom; ++y) {
      const auto* c = bgr.ptr<cv::Vec3b>(y);
      const auto* m = mask.ptr<std::uint8_t>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        if (m[x] == 0) continue;
        add_soft(counts, cv::Vec3d(c[x][0], c[x][1], c[x][2]) * gain);
        total += 1;
      }
    }
    if (total < SHOWN * box.width * std::max(bottom - top, 1)) continue;
    for (float& count : counts) count = static_cast<float>(count / total);
    out.bands[static_cast<std::size_t>(b)] = std::move(counts);
  }
  return out;
}

double likeness(const Look& prompted, const Look& learnt, const Look& seen) {
  const double colours = std::min(colour_overlap(prompted, seen), colour_overlap(learnt, seen));
  return colours * within(seen.area, learnt.area, AREA_SLACK);
}

void learn(Look& object, const Look& seen, double rate) {
  for (std::size_t b = 0; b < object.bands.size(); ++b) {
    std::vector<float>& band = object.bands[b];
    const std::vector<float>& now = seen.bands[b];
    if (now.empty()) continue;
    if (band.empty()) {
      band = now;
      continue;
    }
    for (std::size_t i = 0; i < band.size(); ++i) {
      band[i] = static_cast<float>((1 - rate) * band[i] + rate * now[i]);
    }
  }
  object.area = (1 - rate) * object.area + rate * seen.area;
}

}  // namespace twk::models::sam3::identity
