#include "models/void/first_pass.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <optional>

#include "models/void/flow_estimator.hpp"
#include "models/void/unseen_fill.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

// The flow field's completion works on a picture this many times smaller.
constexpr double COMPLETION_SCALE = 8.0;
// Pixels around the removed region whose flow is not trusted either: the
// object's motion bleeds past its outline.
constexpr int HOLE_MARGIN = 4;
// The least margin of picture around the removed box whose flow is estimated:
// the background's motion near the region is what guides its samples.
constexpr int FLOW_CONTEXT = 48;
// The ring of picture round the removed box on which each sample is lined up
// with the frame, and the rounds of that alignment.
constexpr int ALIGN_RING = 16;
constexpr int ALIGN_ROUNDS = 2;
// How far a sample may lie from the median of its pixel's samples (the
// largest difference over the channels), in medians of those distances, and
// still show the background: one further off shows something else.
constexpr double SAMPLE_REACH = 3.0;
// The grain of a fill is what lies above this scale (px, a Gaussian's
// sigma) in the sample that gives it; below it the median holds.
constexpr double GRAIN_SIGMA = 1.0;

// The frames of t's window that are sampled for it, in frame order: at most
// MAX_WINDOW_SAMPLES, spread evenly over the window, t itself left out.
std::vector<int> window_sources(int t, int count, int window) {
  const int half = std::max(window, 1) / 2;
  std::vector<int> candidates;
  for (int s = std::max(0, t - half); s <= std::min(count - 1, t + half); ++s) {
    if (s != t) candidates.push_back(s);
  }
  if (static_cast<int>(candidates.size()) <= MAX_WINDOW_SAMPLES) return candidates;
  std::vector<int> picked;
  const double step = static_cast<double>(candidates.size() - 1) / (MAX_WINDOW_SAMPLES - 1);
  for (int i = 0; i < MAX_WINDOW_SAMPLES; ++i) {
    picked.push_back(candidates[static_cast<std::size_t>(std::lround(i * step))]);
  }
  return picked;
}

cv::Mat grown(const cv::Mat& region, int margin) {
  cv::Mat out;
  cv::dilate(region, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * margin + 1, 2 * margin + 1}));
  return out;
}

// The flow outside `hole` (255) spread over the whole picture as a smooth
// field: a normalised convolution on a small picture, each flow value
// weighted by whether it is trusted.
cv::Mat spread(const cv::Mat& flow, const cv::Mat& hole) {
  cv::Mat trusted;
  hole.convertTo(trusted, CV_32F, -1.0 / 255.0, 1.0);
  cv::Mat weighted;
  cv::Mat trusted2;
  cv::merge(std::vector<cv::Mat>{trusted, trusted}, trusted2);
  cv::multiply(flow, trusted2, weighted);
  const cv::Size small(std::max(1, static_cast<int>(std::lround(flow.cols / COMPLETION_SCALE))),
                       std::max(1, static_cast<int>(std::lround(flow.rows / COMPLETION_SCALE))));
  cv::Mat small_flow, small_weight;
  cv::resize(weighted, small_flow, small, 0, 0, cv::INTER_AREA);
  cv::resize(trusted, small_weight, small, 0, 0, cv::INTER_AREA);
  const cv::Scalar mean_flow = cv::mean(flow, hole == 0);
  for (const double sigma : {2.0, 8.0}) {
    cv::Mat blurred_flow, blurred_weight;
    cv::GaussianBlur(small_flow, blurred_flow, {0, 0}, sigma);
    cv::GaussianBlur(small_weight, blurred_weight, {0, 0}, sigma);
    small_flow = blurred_flow;
    small_weight = blurred_weight;
  }
  cv::Mat completed(small, CV_32FC2);
  for (int y = 0; y < small.height; ++y) {
    for (int x = 0; x < small.width; ++x) {
      const float w = small_weight.at<float>(y, x);
      const cv::Vec2f f = small_flow.at<cv::Vec2f>(y, x);
      completed.at<cv::Vec2f>(y, x) =
          w > 1e-3f ? cv::Vec2f(f[0] / w, f[1] / w)
                    : cv::Vec2f(static_cast<float>(mean_flow[0]), static_cast<float>(mean_flow[1]));
    }
  }
  cv::Mat full;
  cv::resize(completed, full, flow.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

// The window of the small grey frames the flow is estimated on: the removed
// box with a margin as wide as the box (at least FLOW_CONTEXT full pixels).
cv::Rect flow_window(const cv::Rect& box, cv::Size small) {
  const int margin = std::max(FLOW_CONTEXT, std::max(box.width, box.height));
  const int left = std::max(0, (box.x - margin) / FLOW_SCALE);
  const int top = std::max(0, (box.y - margin) / FLOW_SCALE);
  const int right = std::min(small.width, (box.br().x + margin + FLOW_SCALE - 1) / FLOW_SCALE);
  const int bottom = std::min(small.height, (box.br().y + margin + FLOW_SCALE - 1) / FLOW_SCALE);
  return {left, top, right - left, bottom - top};
}

}  // namespace

namespace detail {

// One frame of a clip as the fills read it.
struct PlateFrame {
  cv::Mat frame;    // 8-bit BGR
  cv::Mat removed;  // 255 = removed
  cv::Mat own;      // 255 where the object itself is (within `removed`)
  cv::Mat grey;     // 8-bit, to align the samples
  cv::Mat small;    // 8-bit grey, FLOW_SCALE times smaller, for the flow
};

PlateFrame plate_frame(cv::Mat frame, cv::Mat removed, cv::Mat own = {}) {
  if (own.empty()) own = removed;
  PlateFrame out{.frame = std::move(frame), .removed = std::move(removed), .own = std::move(own)};
  cv::cvtColor(out.frame, out.grey, cv::COLOR_BGR2GRAY);
  cv::resize(out.grey, out.small, {}, 1.0 / FLOW_SCALE, 1.0 / FLOW_SCALE, cv::INTER_AREA);
  return out;
}

// What the fills of a clip read: the frames from `first` on that are held,
// and how many frames the clip has so far (all of them once it has ended).
struct Plate {
  std::deque<PlateFrame> held;
  int first = 0;
  int count = 0;

  const PlateFrame& at(int t) const { return held[static_cast<std::size_t>(t - first)]; }
};

}  // namespace detail

namespace {

using detail::Plate;
using detail::plate_frame;
using detail::PlateFrame;

// Where frame t's removed region is, and the parts of the frame that place
// the samples taken for it.
struct Hole {
  cv::Mat removed;     // 255 = removed, full size
  cv::Rect box;        // around it
  cv::Rect area;       // the box with ALIGN_RING px round it, within the picture
  cv::Mat known;       // over `area`: 255 where the frame shows its background clear of the region's edge
  cv::Mat flow_hole;   // at the flow's size: where the flow is not trusted
  cv::Rect window;     // at the flow's size: where the flow is estimated
};

Hole hole_of(const Plate& plate, int t) {
  Hole hole;
  hole.removed = plate.at(t).removed;
  hole.box = cv::boundingRect(hole.removed);
  if (hole.box.empty()) return hole;
  const cv::Mat edge = grown(hole.removed, HOLE_MARGIN);
  hole.area = (hole.box - cv::Point(ALIGN_RING, ALIGN_RING) + cv::Size(2 * ALIGN_RING, 2 * ALIGN_RING)) &
              cv::Rect(cv::Point(), hole.removed.size());
  hole.known = edge(hole.area) == 0;
  const cv::Size small = plate.at(t).small.size();
  cv::resize(edge, hole.flow_hole, small, 0, 0, cv::INTER_AREA);
  hole.flow_hole = hole.flow_hole > 0;
  hole.window = flow_window(hole.box, small);
  return hole;
}

// Where each pixel of the hole's area of frame t is in frame s, along the
// background's flow (estimated over the window at the flow's size).
cv::Mat area_map(const Plate& plate, const Hole& hole, int t, int s) {
  const cv::Mat small = background_flow(plate.at(t).small(hole.window).clone(), plate.at(s).small(hole.window).clone(),
                                        hole.flow_hole(hole.window));
  cv::Mat flow;
  cv::resize(small, flow, small.size() * FLOW_SCALE, 0, 0, cv::INTER_LINEAR);
  flow *= FLOW_SCALE;
  const cv::Point corner = hole.window.tl() * FLOW_SCALE;
  cv::Mat map(hole.area.size(), CV_32FC2);
  for (int y = 0; y < hole.area.height; ++y) {
    const int fy = std::min(hole.area.y - corner.y + y, flow.rows - 1);
    auto* m = map.ptr<cv::Vec2f>(y);
    for (int x = 0; x < hole.area.width; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(fy, std::min(hole.area.x - corner.x + x, flow.cols - 1));
      m[x] = {static_cast<float>(hole.area.x + x) + f[0], static_cast<float>(hole.area.y + y) + f[1]};
    }
  }
  return map;
}

cv::Mat remapped(const cv::Mat& picture, const cv::Mat& map) {
  cv::Mat out;
  cv::remap(picture, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// `map` moved by the shift that lines `source` up with `target` over
// `where` (ALIGN_ROUNDS steps of Lucas-Kanade, with a brightness offset
// between the two solved for alongside, each at most a pixel each way): the
// flow of a smooth field is off by a fraction of a pixel, which blurs and
// misplaces the background's fine texture.
void refine(cv::Mat& map, const cv::Mat& target, const cv::Mat& source, const cv::Mat& where) {
  const double count = cv::countNonZero(where);
  if (count == 0) return;
  for (int round = 0; round < ALIGN_ROUNDS; ++round) {
    const cv::Mat warped_source = remapped(source, map);
    cv::Mat gx, gy;
    cv::Sobel(warped_source, gx, CV_32F, 1, 0, 3, 1.0 / 8.0);
    cv::Sobel(warped_source, gy, CV_32F, 0, 1, 3, 1.0 / 8.0);
    // A ridge of one level a pixel: where the ring has no texture across a
    // direction, the shift stays put along it.
    cv::Matx33d normal(count, 0, 0, 0, count, 0, 0, 0, 0);
    cv::Vec3d right(0, 0, 0);
    for (int y = 0; y < map.rows; ++y) {
      const auto* in = where.ptr<std::uint8_t>(y);
      const auto* dx = gx.ptr<float>(y);
      const auto* dy = gy.ptr<float>(y);
      const auto* want = target.ptr<float>(y);
      const auto* have = warped_source.ptr<float>(y);
      for (int x = 0; x < map.cols; ++x) {
        if (in[x] == 0) continue;
        const cv::Vec3d g(dx[x], dy[x], 1.0);
        normal += g * g.t();
        right += (want[x] - have[x]) * g;
      }
    }
    cv::Vec3d step;
    cv::solve(normal, right, step, cv::DECOMP_CHOLESKY);
    map += cv::Scalar(std::clamp(step[0], -1.0, 1.0), std::clamp(step[1], -1.0, 1.0));
  }
}

// Frame s's colours over the hole's box, lined up with frame t and brought
// to its brightness, and 255 where the sample is usable (inside the picture
// and not removed in its own frame).
struct Sample {
  cv::Mat colour;
  cv::Mat usable;
};

Sample sample_of(const Plate& plate, const Hole& hole, int t, int s) {
  const PlateFrame& source = plate.at(s);
  cv::Mat map = area_map(plate, hole, t, s);
  cv::Mat removed_there;
  cv::remap(source.removed, removed_there, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar(255));
  const cv::Mat ring = hole.known & (removed_there == 0);
  cv::Mat target_grey, source_grey;
  plate.at(t).grey(hole.area).convertTo(target_grey, CV_32F);
  source.grey.convertTo(source_grey, CV_32F);
  refine(map, target_grey, source_grey, ring);
  cv::remap(source.removed, removed_there, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar(255));
  cv::Mat colour = remapped(source.frame, map);
  // The light may change over the clip: each channel is scaled so that the
  // sample matches the frame round the region.
  const cv::Mat matched = hole.known & (removed_there == 0);
  if (cv::countNonZero(matched) > 0) {
    const cv::Scalar want = cv::mean(plate.at(t).frame(hole.area), matched);
    const cv::Scalar have = cv::mean(colour, matched);
    cv::Mat scaled;
    colour.convertTo(scaled, CV_32FC3);
    cv::multiply(scaled, cv::Scalar(want[0] / std::max(have[0], 1.0), want[1] / std::max(have[1], 1.0),
                                    want[2] / std::max(have[2], 1.0)),
                 scaled);
    scaled.convertTo(colour, CV_8UC3);
  }
  const cv::Rect inner = hole.box - hole.area.tl();
  Sample sample;
  sample.colour = colour(inner);
  cv::bitwise_not(removed_there(inner), sample.usable);
  return sample;
}

// Frame t's own pixels of its grown ring (its region outside the object's
// own) that no frame shows clear of its grown region are kept. Growing the
// region keeps the pixels near the object's outline out of the samples,
// which a mask that half misses the object would let in; but round an
// object that stands still no frame shows its ring clear of it, and the
// frame's own picture of the ring is the nearest to its background there
// is (with whatever passes over it).
void keep_the_unseen_ring(TemporalFill& fill, const Plate& plate, const Hole& hole, int t) {
  const cv::Mat kept = fill.never_seen(hole.box) & ~plate.at(t).own(hole.box);
  plate.at(t).frame(hole.box).copyTo(fill.frame(hole.box), kept);
  fill.never_seen(hole.box).setTo(0, kept);
}

// The largest difference over the channels.
int distance_of(const cv::Vec3b& a, const cv::Vec3b& b) {
  int distance = 0;
  for (int c = 0; c < 3; ++c) distance = std::max(distance, std::abs(a[c] - b[c]));
  return distance;
}

// The fill over the pixels of `box` where `filled` is set: the median of
// several frames has less of the sensor's grain than any one frame, a flat
// patch on the plate, so each pixel takes the median's low frequencies and
// the high frequencies of the first of `nearest_first` (the samples, the
// nearest in time first) that shows the background there (within `reach`
// of the median). A pixel that none shows keeps the median.
void add_grain(TemporalFill& fill, const cv::Rect& box, const cv::Mat& filled,
               const std::vector<const Sample*>& nearest_first) {
  cv::Mat residual(box.size(), CV_32FC3, cv::Scalar::all(0));
  cv::Mat has = cv::Mat::zeros(box.size(), CV_32F);
  const cv::Mat median = fill.median(box);
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      if (filled.at<std::uint8_t>(y, x) == 0) continue;
      const cv::Vec3b& middle = median.at<cv::Vec3b>(y, x);
      for (const Sample* sample : nearest_first) {
        if (sample->usable.at<std::uint8_t>(y, x) == 0) continue;
        const cv::Vec3b& colour = sample->colour.at<cv::Vec3b>(y, x);
        if (distance_of(colour, middle) > fill.reach) continue;
        residual.at<cv::Vec3f>(y, x) = cv::Vec3f(colour) - cv::Vec3f(middle);
        has.at<float>(y, x) = 1;
        break;
      }
    }
  }
  // The residual's low frequencies (what the sample's alignment and light
  // leave) over the pixels that have one.
  cv::Mat low, weight;
  cv::GaussianBlur(residual, low, {0, 0}, GRAIN_SIGMA);
  cv::GaussianBlur(has, weight, {0, 0}, GRAIN_SIGMA);
  cv::Mat out = fill.frame(box);
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      if (has.at<float>(y, x) == 0) continue;
      const cv::Vec3f grain = residual.at<cv::Vec3f>(y, x) - low.at<cv::Vec3f>(y, x) / weight.at<float>(y, x);
      const cv::Vec3f level = cv::Vec3f(median.at<cv::Vec3b>(y, x)) + grain;
      for (int c = 0; c < 3; ++c) out.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<std::uint8_t>(level[c]);
    }
  }
}

std::uint8_t median_of(std::array<std::uint8_t, MAX_WINDOW_SAMPLES>& values, int count) {
  const auto middle = values.begin() + count / 2;
  std::nth_element(values.begin(), middle, values.begin() + count);
  return *middle;
}

// Frame t's temporal fill. Each pixel of the region that some sample shows
// takes the median of its samples (the background, without any one frame's
// sensor noise), with the grain of one of them.
TemporalFill temporal_fill(const Plate& plate, int t, int window) {
  const Hole hole = hole_of(plate, t);
  TemporalFill fill{.frame = plate.at(t).frame.clone(),
                    .median = cv::Mat::zeros(hole.removed.size(), CV_8UC3),
                    .never_seen = cv::Mat::zeros(hole.removed.size(), CV_8U)};
  if (hole.box.empty()) return fill;
  const cv::Rect& box = hole.box;
  const std::vector<int> sources = window_sources(t, plate.count, window);
  std::vector<Sample> samples;
  for (const int s : sources) samples.push_back(sample_of(plate, hole, t, s));
  std::vector<float> spread;
  std::array<std::array<std::uint8_t, MAX_WINDOW_SAMPLES>, 3> values{};
  for (int y = 0; y < box.height; ++y) {
    const auto* in_hole = hole.removed.ptr<std::uint8_t>(box.y + y) + box.x;
    auto* median = fill.median.ptr<cv::Vec3b>(box.y + y) + box.x;
    for (int x = 0; x < box.width; ++x) {
      if (in_hole[x] == 0) continue;
      int count = 0;
      for (const Sample& sample : samples) {
        if (sample.usable.at<std::uint8_t>(y, x) == 0) continue;
        const cv::Vec3b& colour = sample.colour.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c) values[static_cast<std::size_t>(c)][static_cast<std::size_t>(count)] = colour[c];
        ++count;
      }
      if (count == 0) {
        fill.never_seen.at<std::uint8_t>(box.y + y, box.x + x) = 255;
        continue;
      }
      for (int c = 0; c < 3; ++c) median[x][c] = median_of(values[static_cast<std::size_t>(c)], count);
      // With fewer than three samples the median is one of them, and says
      // nothing of how far they stray.
      if (count < 3) continue;
      for (const Sample& sample : samples) {
        if (sample.usable.at<std::uint8_t>(y, x) == 0) continue;
        const cv::Vec3b& colour = sample.colour.at<cv::Vec3b>(y, x);
        spread.push_back(static_cast<float>(distance_of(colour, median[x])));
      }
    }
  }
  if (!spread.empty()) {
    const auto middle = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), middle, spread.end());
    fill.reach = SAMPLE_REACH * static_cast<double>(*middle);
  }
  const cv::Mat filled = hole.removed(box) & ~fill.never_seen(box);
  fill.median(box).copyTo(fill.frame(box), filled);
  std::vector<std::size_t> order(samples.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::abs(sources[a] - t) < std::abs(sources[b] - t); });
  std::vector<const Sample*> nearest_first;
  for (const std::size_t i : order) nearest_first.push_back(&samples[i]);
  add_grain(fill, box, filled, nearest_first);
  keep_the_unseen_ring(fill, plate, hole, t);
  return fill;
}

}  // namespace

cv::Mat removed_region(const cv::Mat& quad_mask) {
  cv::Mat grey = quad_mask;
  if (quad_mask.channels() == 3) cv::cvtColor(quad_mask, grey, cv::COLOR_BGR2GRAY);
  cv::Mat removed;
  cv::threshold(grey, removed, REMOVED_BELOW - 1, 255, cv::THRESH_BINARY_INV);
  return removed;
}

cv::Mat background_flow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& hole) {
  cv::Mat flow;
  kept_estimator(from.size(), cv::DISOpticalFlow::PRESET_FAST).calc(from, to, flow);
  return spread(flow, hole);
}

std::vector<TemporalFill> temporal_fills(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                         int window) {
  Plate plate{.held = std::deque<PlateFrame>(frames.size()), .count = static_cast<int>(frames.size())};
  std::vector<TemporalFill> fills(frames.size());
  cv::parallel_for_(cv::Range(0, plate.count), [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      const auto i = static_cast<std::size_t>(t);
      plate.held[i] = plate_frame(frames[i], removed[i]);
    }
  });
  cv::parallel_for_(cv::Range(0, plate.count), [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) fills[static_cast<std::size_t>(t)] = temporal_fill(plate, t, window);
  });
  return fills;
}

struct TemporalFillStream::State {
  Plate plate;
  int window = 1;
  int next = 0;  // the next frame to fill
  int most_held = 0;
};

TemporalFillStream::TemporalFillStream(int window) : state_(std::make_unique<State>()) {
  state_->window = std::max(window, 1);
}

TemporalFillStream::~TemporalFillStream() = default;

std::vector<TemporalFill> TemporalFillStream::push(cv::Mat frame, cv::Mat removed, cv::Mat own) {
  State& state = *state_;
  state.plate.held.push_back(plate_frame(std::move(frame), std::move(removed), std::move(own)));
  ++state.plate.count;
  state.most_held = std::max(state.most_held, static_cast<int>(state.plate.held.size()));
  return filled(false);
}

std::vector<TemporalFill> TemporalFillStream::finish() { return filled(true); }

int TemporalFillStream::most_held() const { return state_->most_held; }

int TemporalFillStream::held_bound(int window) { return 2 * (std::max(window, 1) / 2) + FILL_BATCH; }

std::vector<TemporalFill> TemporalFillStream::filled(bool ended) {
  State& state = *state_;
  Plate& plate = state.plate;
  const int half = state.window / 2;
  // A frame is filled once every frame of its window after it has come.
  const int ready = ended ? plate.count : plate.count - half;
  std::vector<TemporalFill> out;
  while (ready - state.next >= (ended ? 1 : FILL_BATCH)) {
    const int first = state.next;
    const int last = std::min(ready, first + FILL_BATCH);
    const std::size_t done = out.size();
    out.resize(done + static_cast<std::size_t>(last - first));
    cv::parallel_for_(cv::Range(first, last), [&](const cv::Range& range) {
      for (int t = range.start; t < range.end; ++t) {
        out[done + static_cast<std::size_t>(t - first)] = temporal_fill(plate, t, state.window);
      }
    });
    state.next = last;
    // The frames no frame still to fill samples are let go.
    while (plate.first < state.next - half) {
      plate.held.pop_front();
      ++plate.first;
    }
  }
  return out;
}

StreamingFill::StreamingFill(int window) : fills_(window) {}

std::vector<cv::Mat> StreamingFill::push(cv::Mat frame, cv::Mat removed, cv::Mat own) {
  if (!unseen_) unseen_.emplace(frame.size());
  return unseen_filled(fills_.push(std::move(frame), std::move(removed), std::move(own)));
}

std::vector<cv::Mat> StreamingFill::finish() { return unseen_filled(fills_.finish()); }

std::vector<cv::Mat> StreamingFill::unseen_filled(std::vector<TemporalFill> fills) {
  // What no frame shows is filled frame after frame, each frame keeping the
  // sources of the one before.
  std::vector<cv::Mat> out;
  for (TemporalFill& fill : fills) {
    unseen_->fill(fill.frame, fill.never_seen);
    out.push_back(std::move(fill.frame));
  }
  return out;
}

std::vector<cv::Mat> fill_removed(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                  int window) {
  StreamingFill fill(window);
  std::vector<cv::Mat> out;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    for (cv::Mat& done : fill.push(frames[t], removed[t])) out.push_back(std::move(done));
  }
  for (cv::Mat& done : fill.finish()) out.push_back(std::move(done));
  return out;
}

}  // namespace twk::models::void_runtime
