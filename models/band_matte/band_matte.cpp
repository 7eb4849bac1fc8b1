#include "models/band_matte/band_matte.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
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
// The information flow runs in tiles of this side, each seeing this far round
// it: its cost follows the pixels it solves rather than the band's box, and
// the tiles run in parallel.
constexpr int FLOW_TILE = 64;
constexpr int FLOW_MARGIN_PX = 16;
// Where the two sides round a pixel the solve decided lie further apart than
// APART times their spreads (plus FLAT) and the pixel's colour lies between
// them, and it lies within FLOW_ALONE_SHARE of the band's half-width of the
// solve's edge, the flow answers for it alone; elsewhere the sides' colours
// overlap and the pixels the solve decided seed the flow.
constexpr float APART = 2.5F;
constexpr float FLOW_ALONE_SHARE = 0.6F;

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

// `from` scaled by `scale` into `to` of `type` (in place when `to` already
// fits), its rows in parallel.
void convert_rows(const cv::Mat& from, cv::Mat& to, int type, double scale) {
  to.create(from.size(), type);
  cv::parallel_for_(cv::Range(0, from.rows), [&](const cv::Range& rows) {
    cv::Mat part = to.rowRange(rows.start, rows.end);
    from.rowRange(rows.start, rows.end).convertTo(part, type, scale);
  });
}

// A copy of `from`, its rows in parallel.
cv::Mat copy_of(const cv::Mat& from) {
  cv::Mat to(from.size(), from.type());
  cv::parallel_for_(cv::Range(0, from.rows), [&](const cv::Range& rows) {
    cv::Mat part = to.rowRange(rows.start, rows.end);
    from.rowRange(rows.start, rows.end).copyTo(part);
  });
  return to;
}

// How far a guided filter's output depends on its input: two windows.
int filter_reach(int radius) { return 2 * radius + 1; }

// The mask the band softens (float in 0..1) over `trimap`'s pixels: the prior
// where there is one (its rows in parallel), else the known side nearer each
// unknown pixel.
cv::Mat hard_of(const cv::Mat& trimap, const cv::Mat& unknown, const cv::Mat& prior) {
  cv::Mat hard(trimap.size(), CV_32FC1);
  if (!prior.empty()) {
    cv::parallel_for_(cv::Range(0, trimap.rows), [&](const cv::Range& rows) {
      cv::Mat part = hard.rowRange(rows.start, rows.end);
      cv::Mat(trimap.rowRange(rows.start, rows.end) == 255).convertTo(part, CV_32F, 1.0 / 255.0);
      cv::Mat given;
      prior.rowRange(rows.start, rows.end).convertTo(given, CV_32F, 1.0 / 255.0);
      given.copyTo(part, unknown.rowRange(rows.start, rows.end));
    });
    return hard;
  }
  const cv::Mat fg = trimap == 255;
  const cv::Mat bg = trimap == 0;
  fg.convertTo(hard, CV_32F, 1.0 / 255.0);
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

// What the trimap knows, its rows in parallel: `alpha` 1 in its foreground
// and 0 elsewhere, `unknown` (0/255) its band; the band's bounding box
// (empty for none).
cv::Rect known_of(const cv::Mat& trimap, cv::Mat& alpha, cv::Mat& unknown) {
  alpha.create(trimap.size(), CV_32FC1);
  unknown.create(trimap.size(), CV_8UC1);
  // Each row's first band pixel and one past its last; an empty row none.
  std::vector<std::pair<int, int>> reach(static_cast<std::size_t>(trimap.rows));
  cv::parallel_for_(cv::Range(0, trimap.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* pt = trimap.ptr<uchar>(y);
      auto* pa = alpha.ptr<float>(y);
      auto* pu = unknown.ptr<uchar>(y);
      int first = trimap.cols, last = -1;
      for (int x = 0; x < trimap.cols; ++x) {
        pa[x] = pt[x] == 255 ? 1.0F : 0.0F;
        const bool band = pt[x] != 255 && pt[x] != 0;
        pu[x] = band ? 255 : 0;
        if (band) {
          first = std::min(first, x);
          last = x;
        }
      }
      reach[static_cast<std::size_t>(y)] = {first, last + 1};
    }
  });
  int left = trimap.cols, right = 0, top = trimap.rows, bottom = 0;
  for (int y = 0; y < trimap.rows; ++y) {
    const auto [first, end] = reach[static_cast<std::size_t>(y)];
    if (first >= end) continue;
    left = std::min(left, first);
    right = std::max(right, end);
    top = std::min(top, y);
    bottom = y + 1;
  }
  return left < right ? cv::Rect(left, top, right - left, bottom - top) : cv::Rect();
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

// The share of the foreground `colour` takes on the segment between the
// sides' means `fg` and `bg`, when it lies within FLAT plus SPREAD_TOLERANCE
// times the sides' spreads of that segment (each side's counted in the share
// the pixel takes of it); else none.
std::optional<float> mix_on_segment(const cv::Vec3f& fg, float fg_spread, const cv::Vec3f& bg, float bg_spread,
                                    const cv::Vec3f& colour) {
  const cv::Vec3f apart = fg - bg;
  const float length = apart.dot(apart);
  if (length == 0.0F) return std::nullopt;
  const float mix = std::clamp((colour - bg).dot(apart) / length, 0.0F, 1.0F);
  const float tolerance = FLAT + SPREAD_TOLERANCE * (mix * fg_spread + (1.0F - mix) * bg_spread);
  if (cv::norm(colour - (mix * fg + (1.0F - mix) * bg)) < tolerance) return mix;
  return std::nullopt;
}

// Whether the flow may answer alone for a pixel of `colour`: the sides round
// it lie apart (see APART) and its colour lies between them.
bool flow_answers(const Samples& near, const cv::Vec3f& colour) {
  const auto [fg, fg_spread] = near.fg.mean_and_spread();
  const auto [bg, bg_spread] = near.bg.mean_and_spread();
  if (cv::norm(fg - bg) <= APART * (fg_spread + bg_spread + FLAT)) return false;
  return mix_on_segment(fg, fg_spread, bg, bg_spread, colour).has_value();
}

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
  const float distance = static_cast<float>(cv::norm(fg - bg));
  const bool on = hard >= 0.5F;
  if ((hard == 0.0F || hard == 1.0F) &&
      cv::norm(colour - (on ? fg : bg)) < FLAT + SPREAD_TOLERANCE * (on ? fg_spread : bg_spread)) {
    return hard;
  }
  if (distance > UNLIKE && distance > SEPARATE * (fg_spread + bg_spread)) {
    if (const auto mix = mix_on_segment(fg, fg_spread, bg, bg_spread, colour)) return *mix;
  }
  if (hard < 0.5F && near.bg.unlike(colour) && near.fg.like(colour) >= FEW_LIKE) return 1.0F;
  if (hard >= 0.5F && near.fg.unlike(colour) && near.bg.like(colour) >= FEW_LIKE) return 0.0F;
  return hard;
}

// The 3x3 means of `guide`, in stripes of TILE rows run in parallel (a
// stripe's edge rows see the rows beyond it in the picture, as the whole
// view's would). The stripes are fixed, not one a thread: a mean summed from
// another first row may differ in its last bit.
cv::Mat mean_of(const cv::Mat& guide) {
  cv::Mat mean(guide.size(), guide.type());
  const int stripes = (guide.rows + TILE - 1) / TILE;
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const int top = i * TILE, bottom = std::min(top + TILE, guide.rows);
      cv::Mat part = mean.rowRange(top, bottom);
      cv::blur(guide.rowRange(top, bottom), part, cv::Size(3, 3));
    }
  });
  return mean;
}

// Band pixels settled by what the frame plainly says (see `settled`);
// anything less plain (shading, textures, colours both sides share) keeps
// the mask's answer. `answerable` (0/255), when asked for, marks the band
// pixels the flow may answer for alone (see `flow_answers`).
void settle(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& unknown, int reach, cv::Mat& hard,
            cv::Mat* answerable) {
  if (answerable != nullptr) *answerable = cv::Mat::zeros(unknown.size(), CV_8UC1);
  const cv::Mat mean = mean_of(guide);
  cv::parallel_for_(cv::Range(0, guide.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* pu = unknown.ptr<uchar>(y);
      const auto* pg = guide.ptr<cv::Vec3f>(y);
      auto* ph = hard.ptr<float>(y);
      auto* pa = answerable != nullptr ? answerable->ptr<uchar>(y) : nullptr;
      for (int x = 0; x < guide.cols; ++x) {
        if (pu[x] == 0) continue;
        const Samples near = samples_at(mean, trimap, x, y, reach);
        if (near.fg.count == 0 || near.bg.count == 0) continue;
        ph[x] = settled(near, pg[x], ph[x]);
        if (pa != nullptr && flow_answers(near, pg[x])) pa[x] = 255;
      }
    }
  });
}

// The tiles of `side` pixels that hold any of `region`.
std::vector<cv::Rect> tiles_of(const cv::Mat& region, int side) {
  std::vector<cv::Rect> tiles;
  for (int y = 0; y < region.rows; y += side) {
    for (int x = 0; x < region.cols; x += side) {
      const cv::Rect tile = cv::Rect(x, y, side, side) & cv::Rect(0, 0, region.cols, region.rows);
      if (cv::countNonZero(region(tile)) > 0) tiles.push_back(tile);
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

// The band's half-width round the edge: the median distance to the nearest
// known pixel from the band pixels on either side of the edge (`off_edge`
// below a pixel and a half). Where a part thinner than the band has no core
// the band is deeper, which the median leaves out.
double half_width(const cv::Mat& unknown, const cv::Mat& off_edge) {
  cv::Mat to_known;
  cv::distanceTransform(unknown, to_known, cv::DIST_L2, cv::DIST_MASK_5);
  std::vector<float> at_edge;
  const cv::Mat edge = unknown & (off_edge < 1.5F);
  for (int y = 0; y < edge.rows; ++y) {
    const auto* pe = edge.ptr<uchar>(y);
    const auto* pk = to_known.ptr<float>(y);
    for (int x = 0; x < edge.cols; ++x) {
      if (pe[x] != 0) at_edge.push_back(pk[x]);
    }
  }
  if (at_edge.empty()) return 0;
  const auto middle = at_edge.begin() + static_cast<std::ptrdiff_t>(at_edge.size() / 2);
  std::nth_element(at_edge.begin(), middle, at_edge.end());
  return *middle;
}

// How far the rays look for the known sides: twice the band's widest half.
int band_reach(const cv::Mat& unknown) { return 2 * static_cast<int>(std::ceil(deepest(unknown))) + 2; }

cv::Rect grown(const cv::Rect& box, int by, cv::Size within) {
  return cv::Rect(box.x - by, box.y - by, box.width + 2 * by, box.height + 2 * by) &
         cv::Rect(0, 0, within.width, within.height);
}

// How far each pixel lies from the edge where `matte` crosses one half.
cv::Mat off_edge_of(const cv::Mat& matte) {
  const cv::Mat held = matte >= 0.5F;
  cv::Mat inside, outside;
  cv::distanceTransform(held, inside, cv::DIST_L2, cv::DIST_MASK_5);
  cv::distanceTransform(~held, outside, cv::DIST_L2, cv::DIST_MASK_5);
  return inside + outside;  // one of the two is 0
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

// How far round a tile the mask's edge is looked for when marking its plain
// pixels: past PLAIN_FAR, so a tile alone marks them as the whole band would.
constexpr int PLAIN_SEEN_PX = static_cast<int>(PLAIN_FAR) + 2;

Band band_of(const cv::Mat& guide, const cv::Mat& unknown, cv::Mat hard) {
  Band band;
  band.unknown = unknown;
  band.hard = std::move(hard);
  // Every band pixel lies in a tile, so its sides are marked tile by tile.
  band.on = cv::Mat::zeros(unknown.size(), CV_8UC1);
  band.off = cv::Mat::zeros(unknown.size(), CV_8UC1);
  band.plain = cv::Mat::zeros(unknown.size(), CV_32FC1);
  band.tiles = tiles_of(unknown, TILE);
  convert_rows(guide, band.guide, CV_32FC3, 255.0);
  cv::parallel_for_(cv::Range(0, static_cast<int>(band.tiles.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Rect tile = band.tiles[static_cast<std::size_t>(i)];
      cv::Mat on = band.on(tile), off = band.off(tile);
      cv::bitwise_and(unknown(tile), band.hard(tile) == 1.0F, on);
      cv::bitwise_and(unknown(tile), band.hard(tile) == 0.0F, off);
      const cv::Rect around = grown(tile, PLAIN_SEEN_PX, unknown.size());
      const cv::Mat off_edge = off_edge_of(band.hard(around))(tile - around.tl());
      cv::Mat((band.on(tile) | band.off(tile)) & (off_edge >= PLAIN_NEAR) & (off_edge <= PLAIN_FAR))
          .convertTo(band.plain(tile), CV_32F, 1.0 / 255.0);
    }
  });
  return band;
}

// `in` guided-filtered with windows of `radius` on the band's pixels of
// `tile`, into `out` there, each in 0..1 and on the mask's side of one half.
void filter_tile(const Band& band, const cv::Mat& in, int radius, const cv::Rect& tile, cv::Mat& out) {
  const cv::Rect around = grown(tile, filter_reach(radius), in.size());
  cv::Mat soft;
  cv::ximgproc::guidedFilter(band.guide(around), in(around), soft, radius, GUIDE_EPS * 255.0 * 255.0, -1);
  soft = cv::min(cv::max(soft(tile - around.tl()), 0.0), 1.0);
  cv::Mat(cv::max(soft, 0.5)).copyTo(soft, band.on(tile));
  cv::Mat(cv::min(soft, 0.5)).copyTo(soft, band.off(tile));
  cv::Mat into = out(tile);
  soft.copyTo(into, band.unknown(tile));
}

// The mask's value back, in `out` over `tile`, wherever `filtered` moved a
// pixel no further than it moves the pixels nearby that are plainly one
// side's (see the header).
void keep_plain(const Band& band, const cv::Mat& filtered, const cv::Rect& tile, cv::Mat& out) {
  const cv::Rect around = grown(tile, PLAIN_RADIUS, filtered.size());
  const cv::Rect inner = tile - around.tl();
  const cv::Mat plain = band.plain(around);
  cv::Mat moved;
  cv::absdiff(filtered(around), band.hard(around), moved);
  const cv::Size window(2 * PLAIN_RADIUS + 1, 2 * PLAIN_RADIUS + 1);
  cv::Mat total, count;
  cv::boxFilter(moved.mul(plain), total, -1, window, cv::Point(-1, -1), false);
  cv::boxFilter(plain, count, -1, window, cv::Point(-1, -1), false);
  const cv::Mat limit = PLAIN_MOVES * total(inner) / cv::max(count(inner), 1.0);
  const cv::Mat noise = (moved(inner) < limit) & (count(inner) >= FEWEST_PLAIN) & (band.on(tile) | band.off(tile));
  cv::Mat into = out(tile);
  band.hard(tile).copyTo(into, noise);
}

// One pass: the filter with the mask's sides kept, tile by tile, then, once
// every tile is filtered (a tile's rule reads its neighbours' moves), the
// mask's plain pixels kept.
cv::Mat pass(const Band& band, const cv::Mat& in, int radius) {
  const int tiles = static_cast<int>(band.tiles.size());
  cv::Mat filtered = copy_of(in);
  cv::parallel_for_(cv::Range(0, tiles), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      filter_tile(band, in, radius, band.tiles[static_cast<std::size_t>(i)], filtered);
    }
  });
  cv::Mat out = copy_of(filtered);
  cv::parallel_for_(cv::Range(0, tiles), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      keep_plain(band, filtered, band.tiles[static_cast<std::size_t>(i)], out);
    }
  });
  return out;
}

// What the flow needs of the solve (0/255, the trimap's size): the band
// pixels the frame's colours settled before the filter, and those the flow
// may answer for alone.
struct FlowMarks {
  cv::Mat explained;
  cv::Mat answerable;
};

// The solve into `alpha`, and `marks` when asked for.
void solve_band(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha,
                FlowMarks* marks) {
  cv::Mat unknown;
  const cv::Rect band_box = known_of(trimap, alpha, unknown);
  if (marks != nullptr) {
    marks->explained = cv::Mat::zeros(trimap.size(), CV_8UC1);
    marks->answerable = cv::Mat::zeros(trimap.size(), CV_8UC1);
  }
  if (band_box.empty()) return;

  const int reach = filter_reach(GUIDE_RADIUS) + filter_reach(FINE_RADIUS);
  const cv::Rect box = grown(band_box, reach + 1, trimap.size());
  const cv::Mat in_unknown = unknown(box);
  cv::Mat hard = hard_of(trimap(box), in_unknown, prior.empty() ? prior : prior(box));
  if (marks == nullptr) {
    settle(guide(box), trimap(box), in_unknown, band_reach(in_unknown), hard, nullptr);
  } else {
    const cv::Mat given = hard.clone();
    cv::Mat answerable_here;
    settle(guide(box), trimap(box), in_unknown, band_reach(in_unknown), hard, &answerable_here);
    answerable_here.copyTo(marks->answerable(box));
    marks->explained(box).setTo(255, in_unknown & (hard != given));
  }
  const Band band = band_of(guide(box), in_unknown, std::move(hard));
  const cv::Mat soft = pass(band, pass(band, band.hard, GUIDE_RADIUS), FINE_RADIUS);
  soft.copyTo(alpha(box), in_unknown);
}

}  // namespace

void solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha) {
  solve_band(guide, trimap, prior, alpha, nullptr);
}

void solve_with_flow(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha) {
  FlowMarks marks;
  solve_band(guide, trimap, prior, alpha, &marks);
  const cv::Mat& explained = marks.explained;
  const cv::Mat& answerable = marks.answerable;
  const cv::Mat unknown = (trimap != 255) & (trimap != 0);
  if (cv::countNonZero(unknown) == 0) return;
  const cv::Mat off_edge = off_edge_of(alpha);
  const double alone_px = FLOW_ALONE_SHARE * half_width(unknown, off_edge);

  const cv::Mat decided = unknown & ((alpha == 0.0F) | (alpha == 1.0F));
  const cv::Mat alone = answerable & ~explained & decided & (off_edge < alone_px);
  // The pixels the filter left mixed take the flow's word only where the
  // colours could tell the sides apart: elsewhere the flow, which follows
  // like colours, mixes a textured side into the other.
  const cv::Mat refined = unknown & ~decided & ~explained & answerable;
  const cv::Mat open = alone | refined;
  if (cv::countNonZero(open) == 0) return;
  cv::Mat seeds = trimap.clone();
  seeds.setTo(255, decided & ~alone & (alpha == 1.0F));
  seeds.setTo(0, decided & ~alone & (alpha == 0.0F));
  seeds.setTo(128, open);
  cv::Mat image8;
  guide.convertTo(image8, CV_8UC3, 255.0);

  const std::vector<cv::Rect> tiles = tiles_of(open, FLOW_TILE);
  cv::parallel_for_(cv::Range(0, static_cast<int>(tiles.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Rect tile = tiles[static_cast<std::size_t>(i)];
      const cv::Rect around = grown(tile, FLOW_MARGIN_PX, trimap.size());
      const cv::Mat tri = seeds(around);
      if (cv::countNonZero(tri == 255) == 0 || cv::countNonZero(tri == 0) == 0) continue;
      cv::Mat flowed8, flowed;
      cv::alphamat::infoFlow(image8(around), tri, flowed8);
      flowed8(tile - around.tl()).convertTo(flowed, CV_32F, 1.0 / 255.0);
      // The mixed pixels open to it take the mean of the two answers, the
      // others the flow's; each stays on the side of one half the solve put it.
      const cv::Mat solved = alpha(tile);
      cv::Mat answer = (solved + flowed) * 0.5;
      flowed.copyTo(answer, alone(tile));
      cv::Mat(cv::max(answer, 0.5)).copyTo(answer, solved > 0.5F);
      cv::Mat(cv::min(answer, 0.5)).copyTo(answer, solved < 0.5F);
      answer.setTo(0.5F, solved == 0.5F);
      answer.copyTo(solved, open(tile));
    }
  });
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
  convert_rows(colour, guide, CV_32FC3, scale);
}

}  // namespace twk::models::band_matte
