#include "models/band_matte/band_matte.hpp"

#include <algorithm>
#include <limits>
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
// Colour distances (in 0..1) within which a band pixel is like a known
// side's sample, and beyond which it is unlike all of the other side's.
constexpr float LIKE = 0.08F;
constexpr float UNLIKE = 0.4F;
// Samples within this of their mean are one colour, and a pixel within this
// of the mix of two such colours is that mix.
constexpr float FLAT = 0.03F;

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

// The first known pixels of each side along the rays from (x, y), within
// `reach` steps: their colours (3x3 means), foreground first.
struct Samples {
  std::vector<cv::Vec3f> fg, bg;
};

Samples samples_at(const cv::Mat& mean, const cv::Mat& fg, const cv::Mat& bg, int x, int y, int reach) {
  Samples out;
  for (const auto& ray : RAYS) {
    bool got_fg = false, got_bg = false;
    for (int step = 1; step <= reach && !(got_fg && got_bg); ++step) {
      const int px = x + ray[0] * step, py = y + ray[1] * step;
      if (px < 0 || py < 0 || px >= mean.cols || py >= mean.rows) break;
      if (!got_fg && fg.at<uchar>(py, px) != 0) out.fg.push_back(mean.at<cv::Vec3f>(py, px)), got_fg = true;
      if (!got_bg && bg.at<uchar>(py, px) != 0) out.bg.push_back(mean.at<cv::Vec3f>(py, px)), got_bg = true;
    }
  }
  return out;
}

float nearest(const std::vector<cv::Vec3f>& colours, const cv::Vec3f& colour) {
  float best = std::numeric_limits<float>::infinity();
  for (const cv::Vec3f& c : colours) best = std::min(best, static_cast<float>(cv::norm(colour - c)));
  return best;
}

// The mean of the samples, and their root mean square distance from it.
std::pair<cv::Vec3f, float> mean_and_spread(const std::vector<cv::Vec3f>& colours) {
  cv::Vec3f mean(0, 0, 0);
  for (const cv::Vec3f& c : colours) mean += c;
  mean *= 1.0F / static_cast<float>(colours.size());
  float sum = 0;
  for (const cv::Vec3f& c : colours) sum += static_cast<float>(cv::norm(c - mean, cv::NORM_L2SQR));
  return {mean, std::sqrt(sum / static_cast<float>(colours.size()))};
}

// What the frame plainly says of a band pixel, else the mask's answer `hard`:
// where both sides round it are of one colour each, far apart, and the pixel
// is a mix of the two, that mix; where the pixel's colour is that of a
// foreground sample and unlike every background sample, on, and the reverse.
float settled(const Samples& near, const cv::Vec3f& colour, float hard) {
  const auto [fg, fg_spread] = mean_and_spread(near.fg);
  const auto [bg, bg_spread] = mean_and_spread(near.bg);
  const cv::Vec3f apart = fg - bg;
  const float distance = static_cast<float>(cv::norm(apart));
  if (fg_spread < FLAT && bg_spread < FLAT && distance > UNLIKE) {
    const float mix = std::clamp((colour - bg).dot(apart) / (distance * distance), 0.0F, 1.0F);
    if (cv::norm(colour - (mix * fg + (1.0F - mix) * bg)) < FLAT) return mix;
  }
  const float to_fg = nearest(near.fg, colour), to_bg = nearest(near.bg, colour);
  if (hard < 0.5F && to_fg < LIKE && to_bg > UNLIKE) return 1.0F;
  if (hard >= 0.5F && to_bg < LIKE && to_fg > UNLIKE) return 0.0F;
  return hard;
}

// Band pixels settled by what the frame plainly says (see `settled`);
// anything less plain (shading, textures, colours both sides share) keeps
// the mask's answer.
void settle(const cv::Mat& guide, const cv::Mat& fg, const cv::Mat& bg, const cv::Mat& unknown, int reach,
            cv::Mat& hard) {
  cv::Mat mean;
  cv::blur(guide, mean, cv::Size(3, 3));
  cv::parallel_for_(cv::Range(0, guide.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* pu = unknown.ptr<uchar>(y);
      const auto* pg = guide.ptr<cv::Vec3f>(y);
      auto* ph = hard.ptr<float>(y);
      for (int x = 0; x < guide.cols; ++x) {
        if (pu[x] == 0) continue;
        const Samples near = samples_at(mean, fg, bg, x, y, reach);
        if (!near.fg.empty() && !near.bg.empty()) ph[x] = settled(near, pg[x], ph[x]);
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
  // OpenCV's filter loses the small variances a low regulariser is there for
  // on colours in 0..1; on 0..255 it keeps them.
  cv::Mat g;
  guide(box).convertTo(g, CV_32FC3, 255.0);
  const cv::Mat in_unknown = unknown(box);
  cv::Mat hard = hard_of(fg(box), bg(box), in_unknown, prior.empty() ? prior : prior(box));
  settle(guide(box), fg(box), bg(box), in_unknown, band_reach(in_unknown), hard);

  cv::Mat out = alpha(box);
  const std::vector<cv::Rect> tiles = band_tiles(in_unknown);
  cv::parallel_for_(cv::Range(0, static_cast<int>(tiles.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Rect tile = tiles[static_cast<std::size_t>(i)];
      const cv::Rect around = grown(tile, FILTER_REACH, box.size());
      cv::Mat soft;
      cv::ximgproc::guidedFilter(g(around), hard(around), soft, GUIDE_RADIUS, GUIDE_EPS * 255.0 * 255.0, -1);
      const cv::Mat inner = soft(tile - around.tl());
      cv::Mat clipped = cv::min(cv::max(inner, 0.0), 1.0);
      clipped.copyTo(out(tile), in_unknown(tile));
    }
  });
}

int widest_band(const cv::Mat& mask) {
  const double thickest = mask.empty() ? 0.0 : deepest(mask > 127);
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
