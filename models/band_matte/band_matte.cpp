#include "models/band_matte/band_matte.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <opencv2/alphamat.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

namespace twk::models::band_matte {
namespace {

// The band is filtered in tiles of this side, so the work follows the band's
// area rather than its bounding box's.
constexpr int TILE = 64;
// The pixels whose moves measure the filter's noise lie this far off the
// mask's edge (pixel centres), counted within this radius of a pixel; fewer
// than FEWEST_PLAIN of them measure nothing.
constexpr float PLAIN_NEAR = 2.0F;
constexpr float PLAIN_FAR = 4.0F;
constexpr int PLAIN_RADIUS = 7;
constexpr double FEWEST_PLAIN = 3.0;
// How far round the pixels it refines the information flow looks for the
// pixels the band solve decided.
constexpr int FLOW_MARGIN_PX = 8;

// Colour distances (in 0..1) within which a band pixel is like a known
// side's sample, and beyond which it is unlike it; a pixel changes side only
// when like FEW_LIKE samples of the other side.
constexpr float LIKE = 0.08F;
constexpr float UNLIKE = 0.4F;
constexpr int FEW_LIKE = 3;
// A pixel is a mix of the two sides' mean colours when it lies within FLAT
// (a few levels of noise) plus SPREAD_TOLERANCE times the sides' own spread
// of the point on the segment between them, each side's spread counted in the
// share the pixel takes of it: texture on a side widens what the mix may be.
// The sides must lie further apart than SEPARATE times their spreads added,
// so the share read off the segment is good to about a tenth.
constexpr float FLAT = 0.03F;
constexpr float SPREAD_TOLERANCE = 1.5F;
constexpr float SEPARATE = 10.0F;

// How far a guided filter's output depends on its input: two windows.
int filter_reach(int radius) { return 2 * radius + 1; }

// The mask the band softens (float in 0..1): the prior where there is one,
// else the known side nearer each unknown pixel.
cv::Mat hard_of(const cv::Mat& fg, const cv::Mat& bg, const cv::Mat& unknown, const cv::Mat& prior) {
  cv::Mat hard;
  fg.convertTo(hard, CV_32F, 1.0 / 255.0);
  if (!prior.empty()) {
    cv::Mat given;
    prior.convertTo(given, CV_32F, 1.0 / 255.0);
    given.copyTo(hard, unknown);
    return hard;
  }
  if (cv::countNonZero(fg) == 0) return hard;
  if (cv::countNonZero(bg) == 0) {
    hard.setTo(1.0F, unknown);  // no background to tell it from
    return hard;
  }
  cv::Mat to_fg, to_bg;
  cv::distanceTransform(~fg, to_fg, cv::DIST_L2, cv::DIST_MASK_5);
  cv::distanceTransform(~bg, to_bg, cv::DIST_L2, cv::DIST_MASK_5);
  hard.setTo(1.0F, unknown & (to_fg < to_bg));
  return hard;
}

// Rays from a band pixel along which the known sides are sampled.
constexpr int RAYS[16][2] = {{1, 0},  {1, 1},  {0, 1},  {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1},
                             {2, 1},  {1, 2},  {-1, 2}, {-2, 1}, {-2, -1}, {-1, -2}, {1, -2}, {2, -1}};
constexpr int RAY_COUNT = 16;

float squared(const cv::Vec3f& v) { return v.dot(v); }

// The colours (3x3 means) of one side's first known pixels along the rays.
struct Side {
  std::array<cv::Vec3f, RAY_COUNT> colours;
  int count = 0;

  // The mean of the samples, and their root mean square distance from it.
  std::pair<cv::Vec3f, float> mean_and_spread() const {
    cv::Vec3f mean(0, 0, 0);
    for (int i = 0; i < count; ++i) mean += colours[i];
    mean *= 1.0F / static_cast<float>(count);
    float sum = 0;
    for (int i = 0; i < count; ++i) sum += squared(colours[i] - mean);
    return {mean, std::sqrt(sum / static_cast<float>(count))};
  }
  // How many samples lie within LIKE of `colour`.
  int like(const cv::Vec3f& colour) const {
    int n = 0;
    for (int i = 0; i < count; ++i) n += squared(colour - colours[i]) < LIKE * LIKE ? 1 : 0;
    return n;
  }
  bool unlike(const cv::Vec3f& colour) const {
    for (int i = 0; i < count; ++i) {
      if (squared(colour - colours[i]) <= UNLIKE * UNLIKE) return false;
    }
    return true;
  }
};

struct Samples {
  Side fg, bg;
};

// The first known pixel (of either side) along each ray from (x, y), within
// `reach` pixels, on `trimap` (255 foreground, 0 background, else unknown).
Samples samples_at(const cv::Mat& mean, const cv::Mat& trimap, int x, int y, int reach) {
  Samples out;
  for (const auto& ray : RAYS) {
    const int dx = ray[0], dy = ray[1];
    // The steps that stay inside the picture and within the reach.
    int steps = reach / std::max(std::abs(dx), std::abs(dy));
    if (dx != 0) steps = std::min(steps, dx > 0 ? (trimap.cols - 1 - x) / dx : x / -dx);
    if (dy != 0) steps = std::min(steps, dy > 0 ? (trimap.rows - 1 - y) / dy : y / -dy);
    const uchar* k = trimap.ptr<uchar>(y) + x;
    const std::ptrdiff_t stride = dy * static_cast<std::ptrdiff_t>(trimap.step) + dx;
    for (int step = 1; step <= steps; ++step) {
      const uchar side = k[stride * step];
      if (side != 255 && side != 0) continue;
      const cv::Vec3f colour = mean.at<cv::Vec3f>(y + dy * step, x + dx * step);
      if (side == 255) out.fg.colours[out.fg.count++] = colour;
      if (side == 0) out.bg.colours[out.bg.count++] = colour;
      break;
    }
  }
  return out;
}

// What the frame plainly says of a band pixel, else the mask's answer `hard`:
// where the mask holds it wholly on one side and its colour lies as near that
// side's mean as the side's own samples do, the mask's answer; where the
// sides round it lie far apart and the pixel lies near the segment between
// their colours (see SPREAD_TOLERANCE), the share it takes of the
// foreground; where the pixel's colour is unlike every sample of the side the
// mask gives it and like several of the other side's, the other side. One
// sample alike is not enough: on textured sides a mix (a soft leaf, a
// strand's rim) is often like some sample of either.
float settled(const Samples& near, const cv::Vec3f& colour, float hard) {
  const auto [fg, fg_spread] = near.fg.mean_and_spread();
  const auto [bg, bg_spread] = near.bg.mean_and_spread();
  const cv::Vec3f apart = fg - bg;
  const float distance = static_cast<float>(cv::norm(apart));
  const bool on = hard >= 0.5F;
  if ((hard == 0.0F || hard == 1.0F) &&
      cv::norm(colour - (on ? fg : bg)) < FLAT + SPREAD_TOLERANCE * (on ? fg_spread : bg_spread)) {
    return hard;
  }
  if (distance > UNLIKE && distance > SEPARATE * (fg_spread + bg_spread)) {
    const float mix = std::clamp((colour - bg).dot(apart) / (distance * distance), 0.0F, 1.0F);
    const float tolerance = FLAT + SPREAD_TOLERANCE * (mix * fg_spread + (1.0F - mix) * bg_spread);
    if (cv::norm(colour - (mix * fg + (1.0F - mix) * bg)) < tolerance) return mix;
  }
  if (hard < 0.5F && near.bg.unlike(colour) && near.fg.like(colour) >= FEW_LIKE) return 1.0F;
  if (hard >= 0.5F && near.fg.unlike(colour) && near.bg.like(colour) >= FEW_LIKE) return 0.0F;
  return hard;
}

// Band pixels settled by what the frame plainly says (see `settled`);
// anything less plain (shading, textures, colours both sides share) keeps
// the mask's answer.
void settle(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& unknown, int reach, cv::Mat& hard) {
  cv::Mat mean;
  cv::blur(guide, mean, cv::Size(3, 3));
  cv::parallel_for_(cv::Range(0, guide.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* pu = unknown.ptr<uchar>(y);
      const auto* pg = guide.ptr<cv::Vec3f>(y);
      auto* ph = hard.ptr<float>(y);
      for (int x = 0; x < guide.cols; ++x) {
        if (pu[x] == 0) continue;
        const Samples near = samples_at(mean, trimap, x, y, reach);
        if (near.fg.count > 0 && near.bg.count > 0) ph[x] = settled(near, pg[x], ph[x]);
      }
    }
  });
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

// The largest distance from a pixel of `region` (0/255) to the nearest pixel outside it.
double deepest(const cv::Mat& region) {
  cv::Mat inside;
  cv::distanceTransform(region, inside, cv::DIST_L2, cv::DIST_MASK_5);
  double most = 0;
  cv::minMaxLoc(inside, nullptr, &most);
  return most;
}

// How far the rays look for the known sides: twice the band's widest half.
int band_reach(const cv::Mat& unknown) { return 2 * static_cast<int>(std::ceil(deepest(unknown))) + 2; }

cv::Rect grown(const cv::Rect& box, int by, cv::Size within) {
  return cv::Rect(box.x - by, box.y - by, box.width + 2 * by, box.height + 2 * by) &
         cv::Rect(0, 0, within.width, within.height);
}

// The band and what the mask says of it, over the band's box.
struct Band {
  cv::Mat guide;    // float BGR in 0..255: the filter keeps small variances there that it loses on 0..1
  cv::Mat unknown;  // 0/255
  cv::Mat hard;     // the mask, float in 0..1
  cv::Mat on;       // 0/255: the band pixels the mask holds on, then off (unsure ones in neither)
  cv::Mat off;
  cv::Mat plain;    // float 0/1: the band pixels two to four pixels off the mask's edge
  std::vector<cv::Rect> tiles;
};

Band band_of(const cv::Mat& guide, const cv::Mat& unknown, cv::Mat hard) {
  Band band;
  guide.convertTo(band.guide, CV_32FC3, 255.0);
  band.unknown = unknown;
  band.hard = std::move(hard);
  band.on = unknown & (band.hard == 1.0F);
  band.off = unknown & (band.hard == 0.0F);
  cv::Mat inside, outside;
  const cv::Mat held = band.hard >= 0.5F;
  cv::distanceTransform(held, inside, cv::DIST_L2, cv::DIST_MASK_5);
  cv::distanceTransform(~held, outside, cv::DIST_L2, cv::DIST_MASK_5);
  const cv::Mat off_edge = inside + outside;  // one of the two is 0
  cv::Mat(((band.on | band.off) & (off_edge >= PLAIN_NEAR) & (off_edge <= PLAIN_FAR)))
      .convertTo(band.plain, CV_32F, 1.0 / 255.0);
  band.tiles = band_tiles(unknown);
  return band;
}

// `in` guided-filtered with windows of `radius` on the band's pixels (`in`
// elsewhere).
cv::Mat filter_band(const Band& band, const cv::Mat& in, int radius) {
  cv::Mat out = in.clone();
  const double eps = GUIDE_EPS * 255.0 * 255.0;
  cv::parallel_for_(cv::Range(0, static_cast<int>(band.tiles.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Rect tile = band.tiles[static_cast<std::size_t>(i)];
      const cv::Rect around = grown(tile, filter_reach(radius), in.size());
      cv::Mat soft;
      cv::ximgproc::guidedFilter(band.guide(around), in(around), soft, radius, eps, -1);
      soft(tile - around.tl()).copyTo(out(tile), band.unknown(tile));
    }
  });
  return out;
}

// Each band pixel in 0..1 and on the mask's side of one half.
void keep_sides(const Band& band, cv::Mat& alpha) {
  alpha = cv::min(cv::max(alpha, 0.0), 1.0);
  cv::Mat(cv::max(alpha, 0.5)).copyTo(alpha, band.on);
  cv::Mat(cv::min(alpha, 0.5)).copyTo(alpha, band.off);
}

// The mask's value back wherever the filter moved a pixel no further than it
// moves the pixels nearby that are plainly one side's (see the header).
void keep_plain(const Band& band, cv::Mat& alpha) {
  cv::Mat moved;
  cv::absdiff(alpha, band.hard, moved);
  const cv::Size window(2 * PLAIN_RADIUS + 1, 2 * PLAIN_RADIUS + 1);
  cv::Mat total, count;
  cv::boxFilter(moved.mul(band.plain), total, -1, window, cv::Point(-1, -1), false);
  cv::boxFilter(band.plain, count, -1, window, cv::Point(-1, -1), false);
  const cv::Mat limit = PLAIN_MOVES * total / cv::max(count, 1.0);
  const cv::Mat noise = (moved < limit) & (count >= FEWEST_PLAIN) & (band.on | band.off);
  band.hard.copyTo(alpha, noise);
}

// One pass: the filter, then the mask's two rules.
cv::Mat pass(const Band& band, const cv::Mat& in, int radius) {
  cv::Mat out = filter_band(band, in, radius);
  keep_sides(band, out);
  keep_plain(band, out);
  return out;
}

// The solve into `alpha`; `explained` (0/255, the trimap's size) marks the
// band pixels the frame's colours settled before the filter.
void solve_band(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha,
                cv::Mat& explained) {
  const cv::Mat fg = trimap == 255;
  const cv::Mat bg = trimap == 0;
  const cv::Mat unknown = ~(fg | bg);
  alpha.create(trimap.size(), CV_32FC1);
  alpha.setTo(0.0F);
  alpha.setTo(1.0F, fg);
  explained = cv::Mat::zeros(trimap.size(), CV_8UC1);
  if (cv::countNonZero(unknown) == 0) return;

  const int reach = filter_reach(GUIDE_RADIUS) + filter_reach(FINE_RADIUS);
  const cv::Rect box = grown(cv::boundingRect(unknown), reach + 1, trimap.size());
  const cv::Mat in_unknown = unknown(box);
  cv::Mat hard = hard_of(fg(box), bg(box), in_unknown, prior.empty() ? prior : prior(box));
  const cv::Mat given = hard.clone();
  settle(guide(box), trimap(box), in_unknown, band_reach(in_unknown), hard);
  explained(box).setTo(255, in_unknown & (hard != given));
  const Band band = band_of(guide(box), in_unknown, std::move(hard));
  const cv::Mat soft = pass(band, pass(band, band.hard, GUIDE_RADIUS), FINE_RADIUS);
  soft.copyTo(alpha(box), in_unknown);
}

}  // namespace

void solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha) {
  cv::Mat explained;
  solve_band(guide, trimap, prior, alpha, explained);
}

void solve_with_flow(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha) {
  cv::Mat explained;
  solve_band(guide, trimap, prior, alpha, explained);
  const cv::Mat mixed = (alpha > 0.0F) & (alpha < 1.0F) & ~explained;
  if (cv::countNonZero(mixed) == 0) return;
  const cv::Rect box = grown(cv::boundingRect(mixed), FLOW_MARGIN_PX, trimap.size());
  cv::Mat seeds(box.size(), CV_8UC1, cv::Scalar(128));
  seeds.setTo(255, alpha(box) == 1.0F);
  seeds.setTo(0, alpha(box) == 0.0F);
  if (cv::countNonZero(seeds == 255) == 0 || cv::countNonZero(seeds == 0) == 0) return;
  cv::Mat image8;
  guide(box).convertTo(image8, CV_8UC3, 255.0);
  cv::Mat flowed;
  cv::alphamat::infoFlow(image8, seeds, flowed);
  flowed.convertTo(flowed, CV_32F, 1.0 / 255.0);
  const cv::Mat solved = alpha(box);
  cv::Mat both = (solved + flowed) * 0.5;
  cv::Mat(cv::max(both, 0.5)).copyTo(both, solved > 0.5F);
  cv::Mat(cv::min(both, 0.5)).copyTo(both, solved < 0.5F);
  both.setTo(0.5F, solved == 0.5F);
  both.copyTo(solved, mixed(box));
}

int widest_band(const cv::Mat& mask) {
  const cv::Mat on = mask > 127;
  if (mask.empty() || cv::countNonZero(on) == 0) return std::numeric_limits<int>::max();
  // The depth of the mask's box grown by a pixel is the mask's.
  const double thickest = deepest(on(grown(cv::boundingRect(on), 1, mask.size())));
  if (thickest == 0) return std::numeric_limits<int>::max();
  return std::max(1, static_cast<int>(thickest / 3.0));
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
