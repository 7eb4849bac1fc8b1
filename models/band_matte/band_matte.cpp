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
// A known side's colour is sampled over this many pixels around its nearest
// known pixel.
constexpr int SAMPLE_REACH = 2;

// One weight per pixel, repeated over `channels` channels.
cv::Mat spread(const cv::Mat& weight, int channels) {
  cv::Mat out;
  cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(channels), weight), out);
  return out;
}

// The known side nearest each pixel: its distance, and the colour there (the
// mean of the known pixels within SAMPLE_REACH of it, so one pixel's texture
// does not decide). Nearest, so that a change of the trimap (an operator's
// mark) moves only the pixels it is now nearest to.
struct Nearest {
  cv::Mat distance;  // float
  cv::Mat colour;    // float BGR
};

Nearest nearest_known(const cv::Mat& guide, const cv::Mat& known) {
  cv::Mat weight;
  known.convertTo(weight, CV_32F, 1.0 / 255.0);
  const cv::Size window(2 * SAMPLE_REACH + 1, 2 * SAMPLE_REACH + 1);
  cv::Mat near_weight;
  cv::Mat near_sum;
  cv::boxFilter(weight, near_weight, -1, window, cv::Point(-1, -1), false);
  cv::boxFilter(guide.mul(spread(weight, 3)), near_sum, -1, window, cv::Point(-1, -1), false);
  cv::Mat sampled;
  cv::divide(near_sum, spread(cv::max(near_weight, 1.0F), 3), sampled);

  Nearest out;
  cv::Mat labels;
  cv::distanceTransform(~known, out.distance, labels, cv::DIST_L2, cv::DIST_MASK_5, cv::DIST_LABEL_PIXEL);
  // Labels number the known pixels in scan order.
  std::vector<cv::Vec3f> by_label(static_cast<std::size_t>(cv::countNonZero(known)) + 1);
  for (int y = 0; y < known.rows; ++y) {
    const auto* pk = known.ptr<unsigned char>(y);
    const auto* pl = labels.ptr<int>(y);
    const auto* ps = sampled.ptr<cv::Vec3f>(y);
    for (int x = 0; x < known.cols; ++x) {
      if (pk[x] != 0) by_label[static_cast<std::size_t>(pl[x])] = ps[x];
    }
  }
  out.colour.create(known.size(), CV_32FC3);
  for (int y = 0; y < known.rows; ++y) {
    const auto* pl = labels.ptr<int>(y);
    auto* pc = out.colour.ptr<cv::Vec3f>(y);
    for (int x = 0; x < known.cols; ++x) pc[x] = by_label[static_cast<std::size_t>(pl[x])];
  }
  return out;
}

// The band split: by colour, each pixel's colour as a mix of the nearest
// foreground's and background's, taken as all one or the other unless it is
// well between them; where those two colours are too alike to tell, by the
// prior, or without one by which known side is nearer.
void split(const cv::Mat& guide, const cv::Mat& fg, const cv::Mat& bg, const cv::Mat& unknown, const cv::Mat& prior,
           cv::Mat& hard) {
  const Nearest f = nearest_known(guide, fg);
  const Nearest b = nearest_known(guide, bg);
  for (int y = 0; y < guide.rows; ++y) {
    const auto* pi = guide.ptr<cv::Vec3f>(y);
    const auto* pf = f.colour.ptr<cv::Vec3f>(y);
    const auto* pb = b.colour.ptr<cv::Vec3f>(y);
    const auto* df = f.distance.ptr<float>(y);
    const auto* db = b.distance.ptr<float>(y);
    const auto* pu = unknown.ptr<unsigned char>(y);
    const auto* pp = prior.empty() ? nullptr : prior.ptr<unsigned char>(y);
    auto* ph = hard.ptr<float>(y);
    for (int x = 0; x < guide.cols; ++x) {
      if (pu[x] == 0) continue;
      const cv::Vec3f apart = pf[x] - pb[x];
      const float spread_sq = apart.dot(apart);
      if (spread_sq > COLOUR_SPREAD) {
        const float mix = (pi[x] - pb[x]).dot(apart) / spread_sq;
        ph[x] = mix < MIXED ? 0.0F : (mix > 1.0F - MIXED ? 1.0F : mix);
      } else if (pp != nullptr && (pp[x] == 0 || pp[x] == 255)) {
        ph[x] = pp[x] == 255 ? 1.0F : 0.0F;
      } else {
        ph[x] = df[x] < db[x] ? 1.0F : 0.0F;
      }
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
  cv::Mat hard;
  in_fg.convertTo(hard, CV_32F, 1.0 / 255.0);
  if (cv::countNonZero(in_fg) > 0 && cv::countNonZero(in_bg) > 0) {
    split(g, in_fg, in_bg, in_unknown, prior.empty() ? prior : prior(box), hard);
  } else if (!prior.empty()) {
    hard.setTo(1.0F, prior(box) > 127);
  } else if (cv::countNonZero(in_fg) > 0) {
    hard.setTo(1.0F, in_unknown);  // no background to tell it from
  }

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

void to_guide(const cv::Mat& image, cv::Mat& guide) {
  cv::Mat colour = image;
  if (image.channels() == 1) cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
  if (image.channels() == 4) cv::cvtColor(image, colour, cv::COLOR_BGRA2BGR);
  double scale = 1.0;
  if (colour.depth() == CV_8U) scale = 1.0 / 255.0;
  if (colour.depth() == CV_16U) scale = 1.0 / 65535.0;
  colour.convertTo(guide, CV_32FC3, scale);
}

}  // namespace twk::models::band_matte
