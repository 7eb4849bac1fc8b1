#include "models/void/first_pass.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

// The flow field's completion works on a picture this many times smaller.
constexpr double COMPLETION_SCALE = 8.0;
// Pixels around the removed region whose flow is not trusted either: the
// object's motion bleeds past its outline.
constexpr int HOLE_MARGIN = 4;
constexpr double INPAINT_RADIUS = 3.0;
// The least margin of picture around the removed box whose flow is estimated:
// the background's motion near the region is what guides its samples.
constexpr int FLOW_CONTEXT = 48;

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

// One source frame warped onto frame t's removed box along `flow` (whose
// (0, 0) is `corner`): its colours, and 255 where the sample is usable (inside
// the picture and not removed in its own frame).
struct Sample {
  cv::Mat colour;
  cv::Mat usable;
};

Sample warped(const cv::Mat& frame, const cv::Mat& removed, const cv::Mat& flow, cv::Point corner,
              const cv::Rect& box) {
  cv::Mat map(box.size(), CV_32FC2);
  for (int y = 0; y < box.height; ++y) {
    const auto* f = flow.ptr<cv::Vec2f>(box.y - corner.y + y) + (box.x - corner.x);
    auto* m = map.ptr<cv::Vec2f>(y);
    for (int x = 0; x < box.width; ++x) {
      m[x] = {static_cast<float>(box.x + x) + f[x][0], static_cast<float>(box.y + y) + f[x][1]};
    }
  }
  Sample sample;
  cv::remap(frame, sample.colour, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat removed_there;
  cv::remap(removed, removed_there, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(255));
  cv::bitwise_not(removed_there, sample.usable);
  return sample;
}

std::uint8_t median_of(std::array<std::uint8_t, MAX_WINDOW_SAMPLES>& values, int count) {
  const auto middle = values.begin() + count / 2;
  std::nth_element(values.begin(), middle, values.begin() + count);
  return *middle;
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

// The background's flow from `from` to `to` over the window, at full size:
// its (0, 0) is the window's corner in full pixels.
cv::Mat window_flow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& hole, const cv::Rect& window) {
  const cv::Mat small = background_flow(from(window).clone(), to(window).clone(), hole(window).clone());
  cv::Mat flow;
  cv::resize(small, flow, small.size() * FLOW_SCALE, 0, 0, cv::INTER_LINEAR);
  flow *= FLOW_SCALE;
  return flow;
}

// Frame t with its removed region filled.
cv::Mat filled_frame(int t, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& greys,
                     const std::vector<cv::Mat>& removed, int window) {
  cv::Mat out = frames[static_cast<std::size_t>(t)].clone();
  const cv::Mat& hole = removed[static_cast<std::size_t>(t)];
  const cv::Rect box = cv::boundingRect(hole);
  if (box.empty()) return out;
  cv::Mat flow_hole;
  cv::resize(grown(hole, HOLE_MARGIN), flow_hole, greys.front().size(), 0, 0, cv::INTER_AREA);
  flow_hole = flow_hole > 0;
  const cv::Rect small_window = flow_window(box, greys.front().size());
  const cv::Point corner = small_window.tl() * FLOW_SCALE;

  std::vector<Sample> samples;
  for (const int s : window_sources(t, static_cast<int>(frames.size()), window)) {
    const auto source = static_cast<std::size_t>(s);
    const cv::Mat flow = window_flow(greys[static_cast<std::size_t>(t)], greys[source], flow_hole, small_window);
    samples.push_back(warped(frames[source], removed[source], flow, corner, box));
  }

  cv::Mat never_seen = cv::Mat::zeros(out.size(), CV_8U);
  std::array<std::array<std::uint8_t, MAX_WINDOW_SAMPLES>, 3> values{};
  for (int y = 0; y < box.height; ++y) {
    const auto* in_hole = hole.ptr<std::uint8_t>(box.y + y) + box.x;
    auto* pixel = out.ptr<cv::Vec3b>(box.y + y) + box.x;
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
        never_seen.at<std::uint8_t>(box.y + y, box.x + x) = 255;
        continue;
      }
      for (int c = 0; c < 3; ++c) pixel[x][c] = median_of(values[static_cast<std::size_t>(c)], count);
    }
  }
  if (cv::countNonZero(never_seen) > 0) cv::inpaint(out, never_seen, out, INPAINT_RADIUS, cv::INPAINT_TELEA);
  return out;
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
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST)->calc(from, to, flow);
  if (cv::countNonZero(hole) == 0) return flow;
  // Normalised convolution on a small picture: the flow around the hole,
  // weighted by where it is trusted, spread into it.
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
  full.copyTo(flow, hole);
  return flow;
}

std::vector<cv::Mat> fill_removed(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed,
                                  int window) {
  std::vector<cv::Mat> greys(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    cv::Mat grey;
    cv::cvtColor(frames[i], grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, greys[i], {}, 1.0 / FLOW_SCALE, 1.0 / FLOW_SCALE, cv::INTER_AREA);
  }
  std::vector<cv::Mat> out(frames.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(frames.size())), [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      out[static_cast<std::size_t>(t)] = filled_frame(t, frames, greys, removed, window);
    }
  });
  return out;
}

}  // namespace twk::models::void_runtime
