#include "models/scene_library/crowd_cases.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"

namespace twk::models::scene_library {
namespace {

constexpr double PERSON_HEIGHT = 0.35;  // a person's height over the frame's
constexpr double PERSON_SWING = 0.45;  // radians each way a leg swings at full pace
constexpr int STRIDE = 40;
// The pace the stride of each person is drawn at (px a frame at 640 px).
constexpr double PACE = 3.0;
// A neighbour shifts on his feet this far each way (px at 640), over this many frames.
constexpr double SHIFT = 2.5;
constexpr int SHIFT_FRAMES = 14;

// px at 640 wide, on the shot's frame.
double px(const Shot& shot, double at_640) { return at_640 * shot.size.width / 640.0; }

double ground(const Shot& shot) { return shot.size.height * (0.55 + PERSON_HEIGHT); }

// A person in `texture` facing `direction` (+1 right, -1 left) on a path of
// places in the world, one a frame.
Actor person(const Shot& shot, cv::RNG& rng, const std::string& texture, cv::Point2d texture_at, double direction,
             const std::vector<cv::Point2d>& path) {
  Actor actor;
  actor.shape = Shape::walker;
  actor.texture = texture;
  actor.texture_at = {std::clamp(texture_at.x + rng.uniform(-0.05, 0.05), 0.1, 0.9),
                      std::clamp(texture_at.y + rng.uniform(-0.05, 0.05), 0.1, 0.9)};
  actor.height = PERSON_HEIGHT * shot.size.height;
  actor.at = path.front();
  actor.velocity = {direction * px(shot, PACE), 0};
  actor.swing = PERSON_SWING;
  actor.stride_frames = STRIDE;
  actor.stride_phase = rng.uniform(0.0, 2 * std::numbers::pi);
  for (const cv::Point2d& place : path) actor.path.push_back(place - actor.at);
  return actor;
}

// The path of a walker whose pace (px a frame at 640, signed) on each share
// of the clip (0 on its first frame, 1 on its last) is `pace`, placed so
// that he is at `x` (a share of the frame's width) at the share `when`.
std::vector<cv::Point2d> walk(const Shot& shot, const std::function<double(double)>& pace, double x, double when) {
  const int frames = shot.frames;
  const auto share = [&](int f) { return frames > 1 ? static_cast<double>(f) / (frames - 1) : 0.0; };
  std::vector<double> xs = {0};
  for (int f = 1; f < frames; ++f) xs.push_back(xs.back() + px(shot, pace(share(f))));
  const int at = std::clamp(static_cast<int>(std::lround(when * (frames - 1))), 0, frames - 1);
  const double shift = x * shot.size.width - xs[static_cast<std::size_t>(at)];
  std::vector<cv::Point2d> out;
  for (const double walked : xs) out.push_back({walked + shift, ground(shot)});
  return out;
}

// A man standing at `x` who shifts on his feet from side to side.
std::vector<cv::Point2d> shifting(const Shot& shot, double x) {
  std::vector<cv::Point2d> out;
  for (int f = 0; f < shot.frames; ++f) {
    out.push_back({x * shot.size.width + px(shot, SHIFT) * std::sin(2 * std::numbers::pi * f / SHIFT_FRAMES),
                   ground(shot)});
  }
  return out;
}

// A pace that goes from `from` to `to` between the shares `start` and `end`.
double eased(double share, double start, double end, double from, double to) {
  const double t = std::clamp((share - start) / (end - start), 0.0, 1.0);
  return from + (to - from) * (0.5 - 0.5 * std::cos(std::numbers::pi * t));
}

Spec crowd_footage(const Shot& shot) {
  Spec spec;
  spec.size = shot.size;
  spec.frames = shot.frames;
  spec.seed = shot.seed;
  spec.background = "motorcycle_left";
  spec.noise = 2.0;
  spec.jpeg_quality = 88;
  spec.light = 0.08;
  return spec;
}

}  // namespace

const std::vector<std::string>& crowd_case_names() {
  static const std::vector<std::string> names = {"slows_by_shifting_neighbour", "stops_behind_neighbour",
                                                 "occluder_crosses", "second_behind_on_pinned"};
  return names;
}

Spec crowd_case(const std::string& name, const Shot& shot) {
  cv::RNG rng(static_cast<std::uint64_t>(shot.seed));
  Spec spec = crowd_footage(shot);
  spec.background_at = {std::clamp(0.5 + rng.uniform(-0.08, 0.08), 0.1, 0.9), 0.5};
  const cv::Point2d coat(0.45, 0.55);
  if (name == "slows_by_shifting_neighbour") {
    const Actor neighbour = person(shot, rng, "chelsea", coat, 1, shifting(shot, 0.55));
    const Actor him = person(shot, rng, "chelsea", coat, 1,
                             walk(shot, [](double s) { return eased(s, 0.35, 0.55, PACE, 1.0); }, 0.55 - 0.075, 0.55));
    const Actor third = person(shot, rng, "chelsea", coat, -1,
                               walk(shot, [](double) { return -3.5; }, 0.53, 0.75));
    spec.actors = {neighbour, him, third};
    spec.target = 1;
  } else if (name == "stops_behind_neighbour") {
    const Actor him = person(shot, rng, "chelsea", coat, 1, walk(shot, [](double s) {
      return s < 0.5 ? eased(s, 0.25, 0.4, PACE, 0) : eased(s, 0.65, 0.75, 0, PACE);
    }, 0.55 - 0.045, 0.5));
    spec.actors = {him, person(shot, rng, "chelsea", coat, 1, shifting(shot, 0.55))};
  } else if (name == "occluder_crosses") {
    const Actor him = person(shot, rng, "astronaut", {0.45, 0.6}, 1, walk(shot, [](double) { return PACE; }, 0.3, 0));
    const Actor her = person(shot, rng, "camera", {0.45, 0.5}, 1, walk(shot, [](double s) {
      return PACE + eased(s, 0.25, 0.35, 0, 4.5) - eased(s, 0.7, 0.8, 0, 4.5);
    }, 0.3 - 0.1, 0));
    spec.actors = {him, her};
  } else if (name == "second_behind_on_pinned") {
    const Actor behind = person(shot, rng, "chelsea", coat, 1, shifting(shot, 0.4));
    const Actor him = person(shot, rng, "chelsea", coat, 1, walk(shot, [](double) { return PACE; }, 0.4 + 0.045, 0));
    spec.actors = {behind, him};
    spec.target = 1;
  } else {
    throw KeyError("no crowd case named '" + name + "'");
  }
  return spec;
}

Prompt crowd_prompt(const Scene& scene) {
  Prompt out = scene.prompt();
  const Frame first = scene.frame(0);
  const auto target = static_cast<std::size_t>(scene.spec().target);
  const cv::Rect box = cv::Rect(out.box) & cv::Rect({0, 0}, first.image.size());
  cv::Mat near_him;
  cv::dilate(first.visible[target], near_him, cv::getStructuringElement(cv::MORPH_ELLIPSE, {9, 9}));
  for (std::size_t i = 0; i < first.visible.size(); ++i) {
    if (i == target) continue;
    cv::Mat shown = cv::Mat::zeros(first.image.size(), CV_8UC1);
    first.visible[i](box).copyTo(shown(box));
    shown &= ~near_him;
    if (cv::countNonZero(shown) == 0) continue;
    cv::Mat distance;
    cv::distanceTransform(shown, distance, cv::DIST_L2, 3);
    cv::Point deepest;
    cv::minMaxLoc(distance, nullptr, nullptr, nullptr, &deepest);
    out.minus.push_back(deepest);
  }
  return out;
}

}  // namespace twk::models::scene_library
