#include "models/band_matte/band_matte.hpp"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

namespace twk::models::band_matte {
namespace {

// The band is filtered in tiles of this side, so the work follows the band's
// area rather than its bounding box's.
constexpr int TILE = 64;
// How far a guided filter's output depends on its input: two windows.
constexpr int FILTER_REACH = 2 * GUIDE_RADIUS + 1;

// One weight per pixel, repeated over `channels` channels.
cv::Mat spread(const cv::Mat& weight, int channels) {
  cv::Mat out;
  cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(channels), weight), out);
  return out;
}

// Each pixel's mean of `values` over the `known` pixels, at the finest level
// of an area pyramid that holds any: a known pixel keeps its own value, an
// unknown one takes that of the known pixels nearest it, however far.
cv::Mat nearby_known(const cv::Mat& values, const cv::Mat& known) {
  std::vector<cv::Mat> weights(1);
  known.convertTo(weights[0], CV_32F, 1.0 / 255.0);
  std::vector<cv::Mat> sums{values.mul(spread(weights[0], values.channels()))};
  while (weights.back().rows > 1 || weights.back().cols > 1) {
    const cv::Size half((weights.back().cols + 1) / 2, (weights.back().rows + 1) / 2);
    cv::Mat weight;
    cv::Mat sum;
    cv::resize(weights.back(), weight, half, 0, 0, cv::INTER_AREA);
    cv::resize(sums.back(), sum, half, 0, 0, cv::INTER_AREA);
    weights.push_back(weight);
    sums.push_back(sum);
  }
  cv::Mat mean;
  for (std::size_t k = weights.size(); k-- > 0;) {
    cv::Mat here;
    cv::divide(sums[k], spread(cv::max(weights[k], 1e-12), values.channels()), here);
    if (!mean.empty()) {
      cv::Mat coarse;
      cv::resize(mean, coarse, here.size(), 0, 0, cv::INTER_LINEAR);
      here.copyTo(coarse, weights[k] > 0);
      here = coarse;
    }
    mean = here;
  }
  return mean;
}

// The band split by colour: each pixel's colour as a mix of the nearby
// foreground's and background's, taken as all one or the other unless it is
// well between them; the prior where those two colours are too alike to tell.
void split_by_colour(const cv::Mat& guide, const cv::Mat& fg, const cv::Mat& bg, const cv::Mat& unknown,
                     cv::Mat& hard) {
  const cv::Mat f = nearby_known(guide, fg);
  const cv::Mat b = nearby_known(guide, bg);
  for (int y = 0; y < guide.rows; ++y) {
    const auto* pi = guide.ptr<cv::Vec3f>(y);
    const auto* pf = f.ptr<cv::Vec3f>(y);
    const auto* pb = b.ptr<cv::Vec3f>(y);
    const auto* pu = unknown.ptr<unsigned char>(y);
    auto* ph = hard.ptr<float>(y);
    for (int x = 0; x < guide.cols; ++x) {
      if (pu[x] == 0) continue;
      const cv::Vec3f apart = pf[x] - pb[x];
      const float spread = apart.dot(apart);
      if (spread <= COLOUR_SPREAD) continue;
      const float mix = (pi[x] - pb[x]).dot(apart) / spread;
      ph[x] = mix < MIXED ? 0.0F : (mix > 1.0F - MIXED ? 1.0F : mix);
    }
  }
}

// The tiles of `unknown` that hold any of it.
std::vector<cv::Rect> band_tiles(const cv::Mat& unknown) {
  std::vector<cv::Rect> tiles;
  for (int y = 0; y < unknown.rows; y += TILE) {
    for (int x = 0; x < unknown.cols; x += TILE) {
      const cv::Rect tile = cv::Rect(x, y, TILE, TILE) & cv::Rect(0, 0, unknown.cols, unknown.rows);
      if (cv::countNonZero(unknown(tile)) > 0) tiles.push_back(tile);
    }
  }
  return tiles;
}

cv::Rect grown(const cv::Rect& box, int by, cv::Size within) {
  return cv::Rect(box.x - by, box.y - by, box.width + 2 * by, box.height + 2 * by) &
         cv::Rect(0, 0, within.width, within.height);
}

}  // namespace

void solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha) {
  const cv::Mat fg = trimap == 255;
  const cv::Mat bg = trimap == 0;
  const cv::Mat unknown = ~(fg | bg);
  alpha.create(trimap.size(), CV_32FC1);
  alpha.setTo(0.0F);
  alpha.setTo(1.0F, fg);
  if (cv::countNonZero(unknown) == 0) return;

  const cv::Rect box = grown(cv::boundingRect(unknown), FILTER_REACH + 1, trimap.size());
  const cv::Mat g = guide(box);
  const cv::Mat in_fg = fg(box);
  const cv::Mat in_bg = bg(box);
  const cv::Mat in_unknown = unknown(box);
  cv::Mat side;
  in_fg.convertTo(side, CV_32F, 1.0 / 255.0);
  cv::Mat hard(box.size(), CV_32FC1, cv::Scalar(0.0F));
  hard.setTo(1.0F, nearby_known(side, in_fg | in_bg) >= 0.5F);
  if (!prior.empty()) {
    hard.setTo(1.0F, prior(box) == 255);
    hard.setTo(0.0F, prior(box) == 0);
  }
  hard.setTo(1.0F, in_fg);
  hard.setTo(0.0F, in_bg);
  if (cv::countNonZero(in_fg) > 0 && cv::countNonZero(in_bg) > 0) split_by_colour(g, in_fg, in_bg, in_unknown, hard);

  cv::Mat out = alpha(box);
  const std::vector<cv::Rect> tiles = band_tiles(in_unknown);
  cv::parallel_for_(cv::Range(0, static_cast<int>(tiles.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Rect tile = tiles[static_cast<std::size_t>(i)];
      const cv::Rect around = grown(tile, FILTER_REACH, box.size());
      cv::Mat soft;
      cv::ximgproc::guidedFilter(g(around), hard(around), soft, GUIDE_RADIUS, GUIDE_EPS, -1);
      const cv::Mat inner = soft(tile - around.tl());
      cv::Mat clipped = cv::min(cv::max(inner, 0.0), 1.0);
      clipped.copyTo(out(tile), in_unknown(tile));
    }
  });
}

}  // namespace twk::models::band_matte
