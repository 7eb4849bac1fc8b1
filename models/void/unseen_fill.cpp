#include "models/void/unseen_fill.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/xphoto.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace twk::models::void_runtime {
namespace {

// Patches of PATCH_SIDE x PATCH_SIDE pixels are matched, on at least
// PATCH_SHARE of their pixels.
constexpr int PATCH_RADIUS = 3;
constexpr int PATCH_SIDE = 2 * PATCH_RADIUS + 1;
constexpr double PATCH_SHARE = 0.25;
// No source lies nearer the region than this: the removed object's colours
// bleed past its outline (soft edges, compression).
constexpr int SOURCE_MARGIN = 4;
// Sources drawn at random over the search area for each new pixel, beside
// the offsets its neighbours took and offsets ever nearer the best so far.
constexpr int RANDOM_SOURCES = 24;
// Sweeps over a level's new pixels after they are placed, each trying their
// neighbours' offsets and offsets near their own.
constexpr int REFINE_SWEEPS = 2;
// The synthesis starts on a picture halved at most this many times, while
// the region's narrower side there still spans a patch.
constexpr int MAX_LEVELS = 4;
constexpr double OVER_RELAXATION = 1.9;
// Rounds of the blend of a region whose sources are all kept from the last frame.
constexpr int HELD_ROUNDS = 8;
// Pixels that no source suits are inpainted.
constexpr double INPAINT_RADIUS = 3.0;
// A pixel has changed from one frame to another when it lies further off
// than this many medians of the frame's changes (the noise), and never less
// than this many levels: a lossless frame's changes are rounding.
constexpr double CHANGE_REACH = 3.0;
constexpr double LEAST_NOISE = 1.0;
// A pixel that stays still this many frames is taken as it is now.
constexpr int STEADY_FRAMES = 12;
// The camera moves when the picture's median motion from one frame to the
// next is further than this (px).
constexpr double CAMERA_STILL_PX = 0.5;
// The camera is judged over at least this much of the frame each way (px):
// the dense flow needs a picture of some size, and a few pixels say nothing
// of the camera.
constexpr int CAMERA_AREA_PX = 32;
// The medians of a picture's changes, light and motion are taken over this
// many times fewer pixels each way: a sixteenth of them says as much.
constexpr int MEDIAN_STEP = 4;
constexpr double NO_MATCH = std::numeric_limits<double>::infinity();

bool inside(const cv::Mat& picture, cv::Point p) {
  return p.x >= 0 && p.y >= 0 && p.x < picture.cols && p.y < picture.rows;
}

// The mean squared colour difference of the patches round p and q over the
// pixels that have a value in both; NO_MATCH when too few do.
double patch_cost(const cv::Mat& frame, const cv::Mat& has_value, cv::Point p, cv::Point q) {
  const int top = std::max({-PATCH_RADIUS, -p.y, -q.y});
  const int bottom = std::min({PATCH_RADIUS, frame.rows - 1 - p.y, frame.rows - 1 - q.y});
  const int left = std::max({-PATCH_RADIUS, -p.x, -q.x});
  const int right = std::min({PATCH_RADIUS, frame.cols - 1 - p.x, frame.cols - 1 - q.x});
  double sum = 0;
  int count = 0;
  for (int dy = top; dy <= bottom; ++dy) {
    const auto* a = frame.ptr<cv::Vec3b>(p.y + dy) + p.x;
    const auto* b = frame.ptr<cv::Vec3b>(q.y + dy) + q.x;
    const auto* a_has = has_value.ptr<std::uint8_t>(p.y + dy) + p.x;
    const auto* b_has = has_value.ptr<std::uint8_t>(q.y + dy) + q.x;
    for (int dx = left; dx <= right; ++dx) {
      if (a_has[dx] == 0 || b_has[dx] == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const int difference = a[dx][c] - b[dx][c];
        sum += difference * difference;
      }
      ++count;
    }
  }
  return count >= PATCH_SHARE * PATCH_SIDE * PATCH_SIDE ? sum / count : NO_MATCH;
}

// The pixels of `todo` (255), nearest the rest of the picture first.
std::vector<cv::Point> onion_order(const cv::Mat& todo) {
  cv::Mat distance;
  cv::distanceTransform(todo, distance, cv::DIST_L2, 3);
  std::vector<std::pair<float, cv::Point>> ranked;
  for (int y = 0; y < todo.rows; ++y) {
    for (int x = 0; x < todo.cols; ++x) {
      if (todo.at<std::uint8_t>(y, x) != 0) ranked.emplace_back(distance.at<float>(y, x), cv::Point(x, y));
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<cv::Point> order;
  for (const auto& [unused, p] : ranked) order.push_back(p);
  return order;
}

// The region's box with its larger side of picture round it: where sources are looked for.
cv::Rect search_area(const cv::Mat& region) {
  const cv::Rect box = cv::boundingRect(region);
  const int reach = std::max(box.width, box.height);
  return (box - cv::Point(reach, reach) + cv::Size(2 * reach, 2 * reach)) & cv::Rect(cv::Point(), region.size());
}

// One scale of the synthesis: the picture, the region no frame shows, where
// no source may lie (the region and a margin round it), where the picture
// has a value, and the offset of each pixel of the region that has one.
struct Level {
  cv::Mat picture;
  cv::Mat region;
  cv::Mat barred;
  cv::Mat has_value;
  cv::Mat offsets;
};

// The level below `finer`, half its size: a pixel has a value where all it
// covers have.
Level coarser(const Level& finer) {
  Level level;
  cv::resize(finer.picture, level.picture, {}, 0.5, 0.5, cv::INTER_AREA);
  cv::resize(finer.region, level.region, level.picture.size(), 0, 0, cv::INTER_AREA);
  level.region = level.region > 0;
  cv::resize(finer.barred, level.barred, level.picture.size(), 0, 0, cv::INTER_AREA);
  level.barred = level.barred > 0;
  cv::resize(finer.has_value, level.has_value, level.picture.size(), 0, 0, cv::INTER_AREA);
  level.has_value = level.has_value == 255;
  level.offsets = cv::Mat(level.picture.size(), CV_32SC2, cv::Scalar::all(0));
  return level;
}

// The pixels of the level's region that have no value yet take a source.
// On the smallest level they start from a guess by frequency-selective
// reconstruction, which carries the structure round the region across it
// (a patch matched to the region's edge alone tends to the flattest source);
// on the others, where the level below gives one, from its offset doubled.
// Then, from the region's edge inward, each takes the best of its
// neighbours' offsets, sources at random over the search area (when it has
// none yet) and sources ever nearer the best, the patches matched on what
// the level holds; REFINE_SWEEPS sweeps then go over them all again.
void synthesize(Level& level, const Level* start, cv::RNG& rng) {
  const cv::Mat todo = level.region & ~level.has_value;
  cv::Mat sourced = cv::Mat::zeros(todo.size(), CV_8U);
  const auto clear = [&level](cv::Point source) {
    return inside(level.picture, source) && level.barred.at<std::uint8_t>(source) == 0;
  };
  const auto place = [&level, &sourced](cv::Point p, const cv::Vec2i& offset) {
    level.offsets.at<cv::Vec2i>(p) = offset;
    level.picture.at<cv::Vec3b>(p) = level.picture.at<cv::Vec3b>(p + cv::Point(offset));
    level.has_value.at<std::uint8_t>(p) = 255;
    sourced.at<std::uint8_t>(p) = 255;
  };
  const cv::Rect area = search_area(level.region);
  if (start == nullptr) {
    cv::Mat guess;
    cv::xphoto::inpaint(level.picture(area), level.has_value(area), guess, cv::xphoto::INPAINT_FSR_FAST);
    guess.copyTo(level.picture(area), todo(area));
    level.has_value |= todo;
  } else {
    for (int y = 0; y < todo.rows; ++y) {
      for (int x = 0; x < todo.cols; ++x) {
        const cv::Point p(x, y);
        const cv::Point below(std::min(x / 2, start->picture.cols - 1), std::min(y / 2, start->picture.rows - 1));
        if (todo.at<std::uint8_t>(p) == 0 || start->region.at<std::uint8_t>(below) == 0) continue;
        const cv::Vec2i offset = 2 * start->offsets.at<cv::Vec2i>(below);
        if (clear(p + cv::Point(offset))) place(p, offset);
      }
    }
  }
  const std::vector<cv::Point> fresh = onion_order(todo & ~sourced);
  const std::vector<cv::Point> all = onion_order(todo);
  for (int sweep = 0; sweep <= REFINE_SWEEPS; ++sweep) {
    const std::vector<cv::Point>& order = sweep == 0 ? fresh : all;
    const bool backwards = sweep % 2 == 1;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const cv::Point p = order[backwards ? order.size() - 1 - k : k];
      const bool placed = sourced.at<std::uint8_t>(p) != 0;
      cv::Vec2i best = placed ? level.offsets.at<cv::Vec2i>(p) : cv::Vec2i(0, 0);
      double best_cost = placed ? patch_cost(level.picture, level.has_value, p, p + cv::Point(best)) : NO_MATCH;
      const auto consider = [&](const cv::Vec2i& offset) {
        if (!clear(p + cv::Point(offset))) return;
        const double cost = patch_cost(level.picture, level.has_value, p, p + cv::Point(offset));
        if (cost < best_cost) {
          best_cost = cost;
          best = offset;
        }
      };
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const cv::Point n = p + cv::Point(dx, dy);
          if (inside(level.picture, n) && todo.at<std::uint8_t>(n) != 0 && sourced.at<std::uint8_t>(n) != 0) {
            consider(level.offsets.at<cv::Vec2i>(n));
          }
        }
      }
      if (!placed) {
        for (int i = 0; i < RANDOM_SOURCES; ++i) {
          const cv::Point source(area.x + rng.uniform(0, area.width), area.y + rng.uniform(0, area.height));
          consider(cv::Vec2i(source.x - p.x, source.y - p.y));
        }
      }
      for (int reach = std::max(area.width, area.height) / 2; reach >= 1 && best_cost < NO_MATCH; reach /= 2) {
        consider(best + cv::Vec2i(rng.uniform(-reach, reach + 1), rng.uniform(-reach, reach + 1)));
      }
      if (best_cost < NO_MATCH) place(p, best);
    }
  }
  // What keeps the guess and no source counts as having no value.
  level.has_value &= ~todo | sourced;
}

// The copy blended into the region's border: over `region` the levels whose
// differences to each neighbour are those of the pixel's source under its
// own offset, and which meet the frame's levels round the region (the
// Poisson equation, solved by over-relaxation from `start`, the last
// frame's blend over its copy, in `rounds` rounds). Returns this frame's
// blend over its copy.
cv::Mat blended(cv::Mat& frame, const cv::Mat& region, const cv::Mat& offsets, const cv::Mat& start, int rounds) {
  const cv::Mat copy = frame.clone();
  std::vector<cv::Point> pixels;
  cv::Mat index(region.size(), CV_32S, cv::Scalar(-1));
  const cv::Rect box = cv::boundingRect(region);
  for (int y = box.y; y < box.br().y; ++y) {
    for (int x = box.x; x < box.br().x; ++x) {
      if (region.at<std::uint8_t>(y, x) == 0) continue;
      index.at<int>(y, x) = static_cast<int>(pixels.size());
      pixels.emplace_back(x, y);
    }
  }
  // The source's difference between a and b, where both are in the picture.
  const auto difference = [&copy](cv::Point a, cv::Point b) {
    return inside(copy, a) && inside(copy, b) ? cv::Vec3f(copy.at<cv::Vec3b>(a)) - cv::Vec3f(copy.at<cv::Vec3b>(b))
                                              : cv::Vec3f(0, 0, 0);
  };
  // Each pixel's equation: its level is the mean over its neighbours of the
  // neighbour's level plus the difference between the two that their
  // sources show. Two pixels of the region with sources of their own take
  // the mean of what both sources show, so the equations stay symmetric.
  const std::array<cv::Point, 4> steps = {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)};
  std::vector<cv::Vec3f> constant(pixels.size());
  std::vector<std::array<int, 4>> linked(pixels.size());
  std::vector<float> weight(pixels.size());
  std::vector<cv::Vec3f> level(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const cv::Point p = pixels[i];
    const cv::Point source = p + cv::Point(offsets.at<cv::Vec2i>(p));
    int count = 0;
    cv::Vec3f sum(0, 0, 0);
    linked[i].fill(-1);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const cv::Point n = p + steps[k];
      if (!inside(frame, n)) continue;
      ++count;
      cv::Vec3f step_difference = difference(source, source + steps[k]);
      const int j = index.at<int>(n);
      if (j >= 0) {
        linked[i][k] = j;
        const cv::Point n_source = n + cv::Point(offsets.at<cv::Vec2i>(n));
        step_difference = 0.5f * (step_difference + difference(n_source - steps[k], n_source));
      } else {
        sum += cv::Vec3f(copy.at<cv::Vec3b>(n));
      }
      sum += step_difference;
    }
    constant[i] = sum;
    weight[i] = 1.0f / static_cast<float>(std::max(count, 1));
    level[i] = cv::Vec3f(copy.at<cv::Vec3b>(p)) + start.at<cv::Vec3f>(p);
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      cv::Vec3f sum = constant[i];
      for (const int j : linked[i]) {
        if (j >= 0) sum += level[static_cast<std::size_t>(j)];
      }
      level[i] += static_cast<float>(OVER_RELAXATION) * (sum * weight[i] - level[i]);
    }
  }
  cv::Mat blend(frame.size(), CV_32FC3, cv::Scalar::all(0));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const cv::Point p = pixels[i];
    const cv::Vec3b was = copy.at<cv::Vec3b>(p);
    cv::Vec3b& now = frame.at<cv::Vec3b>(p);
    for (int c = 0; c < 3; ++c) now[c] = cv::saturate_cast<std::uint8_t>(level[i][c]);
    blend.at<cv::Vec3f>(p) = level[i] - cv::Vec3f(was);
  }
  return blend;
}

// The median of a float picture's values, from every MEDIAN_STEP-th pixel
// of every MEDIAN_STEP-th row.
float median_of(const cv::Mat& values) {
  std::vector<float> some;
  for (int y = 0; y < values.rows; y += MEDIAN_STEP) {
    const auto* row = values.ptr<float>(y);
    for (int x = 0; x < values.cols; x += MEDIAN_STEP) some.push_back(row[x]);
  }
  const auto middle = some.begin() + static_cast<std::ptrdiff_t>(some.size() / 2);
  std::nth_element(some.begin(), middle, some.end());
  return *middle;
}

// How far each pixel of `now` lies from `before` (8-bit BGR pictures of one
// size) once the light's change between them is taken out (`before` scaled,
// channel by channel, by `gain`, the median over the pixels of their ratio,
// which what moves does not sway): the largest difference over the channels.
struct Change {
  cv::Mat distance;  // CV_32F
  cv::Scalar gain;
};

Change change_between(const cv::Mat& now, const cv::Mat& before) {
  cv::Mat expected, current;
  before.convertTo(expected, CV_32FC3);
  now.convertTo(current, CV_32FC3);
  std::vector<cv::Mat> from, to;
  cv::split(cv::max(expected, 1.0), from);
  cv::split(cv::max(current, 1.0), to);
  Change change;
  for (std::size_t c = 0; c < 3; ++c) change.gain[static_cast<int>(c)] = median_of(to[c] / from[c]);
  cv::multiply(expected, change.gain, expected);
  std::vector<cv::Mat> channels;
  cv::split(cv::abs(current - expected), channels);
  change.distance = cv::max(cv::max(channels[0], channels[1]), channels[2]);
  return change;
}

// Whether the picture as a whole moved from `before` to `now` (8-bit BGR):
// the median of their dense flow, which a passer-by covering less than half
// the picture does not sway.
bool camera_moved(const cv::Mat& before, const cv::Mat& now) {
  // Too small a frame to judge: copied as under a moving camera.
  if (std::min(now.cols, now.rows) < CAMERA_AREA_PX) return true;
  cv::Mat a, b, flow;
  cv::cvtColor(before, a, cv::COLOR_BGR2GRAY);
  cv::cvtColor(now, b, cv::COLOR_BGR2GRAY);
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST)->calc(a, b, flow);
  std::vector<cv::Mat> components;
  cv::split(flow, components);
  return std::hypot(median_of(components[0]), median_of(components[1])) > CAMERA_STILL_PX;
}

}  // namespace

UnseenFill::UnseenFill(cv::Size size, std::uint64_t seed)
    : offsets_(size, CV_32SC2, cv::Scalar::all(0)),
      assigned_(cv::Mat::zeros(size, CV_8U)),
      correction_(size, CV_32FC3, cv::Scalar::all(0)),
      rng_(seed) {}

void UnseenFill::follow(const cv::Mat& frame, const cv::Rect& area) {
  // Grown by the whole shortfall each way, so that an area in a corner too
  // reaches the size once clipped.
  const cv::Point grow(std::max(CAMERA_AREA_PX - area.width, 0), std::max(CAMERA_AREA_PX - area.height, 0));
  const cv::Rect judged = cv::Rect(area.tl() - grow, area.br() + grow) & cv::Rect(cv::Point(), frame.size());
  const bool holding = !last_.empty() && !camera_moved(last_(judged), frame(judged));
  // Outside the area the fill reads, and everywhere when the camera moved,
  // the picture is taken as it is.
  cv::Mat kept_area, steady_area, last;
  if (holding) {
    kept_area = still_(area).clone();
    steady_area = steady_(area).clone();
    last = last_(area).clone();
  }
  still_ = frame.clone();
  steady_ = cv::Mat::zeros(frame.size(), CV_8U);
  last_ = frame.clone();
  if (!holding) return;
  const cv::Mat now_area = frame(area);
  const Change moved = change_between(now_area, last);
  const Change off = change_between(now_area, kept_area);
  const double reach = CHANGE_REACH * std::max(static_cast<double>(median_of(moved.distance)), LEAST_NOISE);
  for (int y = 0; y < area.height; ++y) {
    const auto* now = now_area.ptr<cv::Vec3b>(y);
    const auto* step = moved.distance.ptr<float>(y);
    const auto* apart = off.distance.ptr<float>(y);
    auto* kept = kept_area.ptr<cv::Vec3b>(y);
    auto* steady = steady_area.ptr<std::uint8_t>(y);
    for (int x = 0; x < area.width; ++x) {
      steady[x] = step[x] <= reach ? static_cast<std::uint8_t>(std::min<int>(steady[x] + 1, STEADY_FRAMES)) : 0;
      if (apart[x] <= reach || steady[x] >= STEADY_FRAMES) {
        kept[x] = now[x];
      } else {
        for (int c = 0; c < 3; ++c) kept[x][c] = cv::saturate_cast<std::uint8_t>(kept[x][c] * off.gain[c]);
      }
    }
  }
  kept_area.copyTo(still_(area));
  steady_area.copyTo(steady_(area));
}

void UnseenFill::fill(cv::Mat& frame, const cv::Mat& unseen) {
  if (cv::countNonZero(unseen) == 0) {
    // Nothing to fill: a region that comes later starts from its own frame.
    assigned_.setTo(0);
    correction_.setTo(0);
    last_.release();
    return;
  }
  follow(frame, search_area(unseen));
  cv::Mat picture = still_.clone();
  // The last frame's sources, where they are still clear.
  cv::Mat carried = cv::Mat::zeros(frame.size(), CV_8U);
  const cv::Rect region = cv::boundingRect(unseen);
  for (int y = region.y; y < region.br().y; ++y) {
    for (int x = region.x; x < region.br().x; ++x) {
      if (unseen.at<std::uint8_t>(y, x) == 0 || assigned_.at<std::uint8_t>(y, x) == 0) continue;
      const cv::Point source = cv::Point(x, y) + cv::Point(offsets_.at<cv::Vec2i>(y, x));
      if (!inside(picture, source) || unseen.at<std::uint8_t>(source) != 0) continue;
      picture.at<cv::Vec3b>(y, x) = picture.at<cv::Vec3b>(source);
      carried.at<std::uint8_t>(y, x) = 255;
    }
  }
  // New sources for the rest, found coarse to fine: on a smaller picture a
  // patch spans more of the surroundings, so the structure round the region
  // carries on across it.
  const cv::Rect fresh = cv::boundingRect(unseen & ~carried);
  cv::Mat assigned = carried;
  if (!fresh.empty()) {
    std::vector<Level> levels(1);
    cv::Mat barred;
    cv::dilate(unseen, barred,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * SOURCE_MARGIN + 1, 2 * SOURCE_MARGIN + 1}));
    levels[0] = {picture, unseen, barred, ~unseen | carried, offsets_};
    while (static_cast<int>(levels.size()) <= MAX_LEVELS &&
           (std::min(fresh.width, fresh.height) >> levels.size()) >= PATCH_SIDE) {
      levels.push_back(coarser(levels.back()));
    }
    for (std::size_t l = levels.size(); l-- > 0;) {
      synthesize(levels[l], l + 1 < levels.size() ? &levels[l + 1] : nullptr, rng_);
    }
    assigned = unseen & levels[0].has_value;
  }
  const cv::Mat unmatched = unseen & ~assigned;
  if (cv::countNonZero(unmatched) > 0) cv::inpaint(picture, unmatched, picture, INPAINT_RADIUS, cv::INPAINT_TELEA);
  // A region whose sources are all kept starts from the last frame's blend,
  // which a few rounds bring to this frame's border; a new one needs rounds
  // enough to carry its border across.
  const cv::Rect box = cv::boundingRect(assigned);
  const int rounds = fresh.empty() ? HELD_ROUNDS : 2 * std::min(box.width, box.height) + 10;
  correction_ = blended(picture, assigned, offsets_, correction_, rounds);
  assigned_ = assigned;
  picture.copyTo(frame, unseen);
}

}  // namespace twk::models::void_runtime
