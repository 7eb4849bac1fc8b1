#include "models/scene_library/motion_cases.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/errors.hpp"

namespace twk::models::scene_library {
namespace {

// A walker's leg swings this far each way about the hip (0.49 of his height
// up), and he stands this share of the frame's height.
constexpr double LEG_SWING = 0.45;
constexpr double FIGURE_HEIGHT = 0.35;
// The discs' orange, the square's red (8-bit BGR).
const cv::Scalar ORANGE(40, 140, 235);
const cv::Scalar RED(35, 30, 215);

// How many frame pixels a px on the 640 px grid is.
double grid_scale(const Shot& shot) { return std::max(shot.size.width, shot.size.height) / 640.0; }

Spec plate(const Shot& shot, const std::string& background) {
  Spec spec;
  spec.size = shot.size;
  spec.frames = shot.frames;
  spec.seed = shot.seed;
  spec.background = background;
  spec.noise = 2.0;
  spec.jpeg_quality = 90;
  return spec;
}

// The speeds of a walk that slows from `pace` to a stop over 12 frames from
// `from`, stands `standing` frames and speeds up again over 6 frames.
std::vector<double> stop_and_go(int frames, double pace, int from, int standing) {
  std::vector<double> speeds;
  for (int t = 0; t < frames; ++t) {
    const int slowing = t - from, starting = t - from - 12 - standing;
    double speed = pace;
    if (slowing >= 0 && slowing < 12) speed = pace * (1.0 - (slowing + 1) / 12.0);
    if (slowing >= 12 && starting < 0) speed = 0;
    if (starting >= 0 && starting < 6) speed = pace * (starting + 1) / 6.0;
    speeds.push_back(speed);
  }
  return speeds;
}

// Where a walk of these speeds takes its actor along x, from 0 on frame 0.
std::vector<cv::Point2d> path_of(const std::vector<double>& speeds) {
  std::vector<cv::Point2d> path = {{0, 0}};
  for (std::size_t t = 1; t < speeds.size(); ++t) path.push_back(path.back() + cv::Point2d(speeds[t], 0));
  return path;
}

// Where a walk on `path` starts so that its middle is at `middle`.
double centred_start(const std::vector<cv::Point2d>& path, double middle) {
  return middle - (path.front().x + path.back().x) / 2;
}

Actor plain_disc(const Shot& shot) {
  Actor disc;
  disc.shape = Shape::disc;
  disc.flat = ORANGE;
  disc.height = 0.25 * std::min(shot.size.width, shot.size.height);
  disc.at = {shot.size.width / 2.0, shot.size.height * 0.55};
  return disc;
}

}  // namespace

const std::vector<std::string>& motion_case_names() {
  static const std::vector<std::string> names = {"stopping_walker", "flat_square", "swinging_disc", "stop_start_disc",
                                                 "turning_head"};
  return names;
}

Spec motion_case(const std::string& name, const Shot& shot, double pace) {
  const double scale = grid_scale(shot);
  cv::RNG rng(static_cast<std::uint64_t>(shot.seed));
  if (name == "stopping_walker") {
    Spec spec = plate(shot, "motorcycle_left");
    spec.light = 0.05;
    Actor him;
    him.shape = Shape::walker;
    him.texture = "chelsea";
    him.texture_at = {0.45 + rng.uniform(-0.05, 0.05), 0.55 + rng.uniform(-0.05, 0.05)};
    him.height = FIGURE_HEIGHT * shot.size.height;
    him.velocity = {pace * scale, 0};
    him.swing = LEG_SWING;
    // The stride that keeps the planted foot still at his pace.
    him.stride_frames = std::max(8, static_cast<int>(std::lround(0.49 * him.height * LEG_SWING * 2 * std::numbers::pi /
                                                                     him.velocity.x)));
    him.stride_phase = rng.uniform(0.0, 2 * std::numbers::pi);
    him.path = path_of(stop_and_go(shot.frames, pace * scale, 12, 10));
    him.at = {centred_start(him.path, shot.size.width / 2.0), shot.size.height * (0.55 + FIGURE_HEIGHT)};
    spec.actors = {him};
    return spec;
  }
  if (name == "flat_square") {
    Spec spec = plate(shot, "motorcycle_left");
    Actor square;
    square.shape = Shape::block;
    square.flat = RED;
    square.height = 0.46 * shot.size.height;
    square.velocity = {scale, 0};
    square.at = {shot.size.width / 2.0 - scale * (shot.frames - 1) / 2, shot.size.height * 0.45};
    spec.actors = {square};
    return spec;
  }
  if (name == "swinging_disc") {
    Spec spec = plate(shot, "coffee");
    Actor disc = plain_disc(shot);
    for (int t = 0; t < shot.frames; ++t) {
      disc.path.push_back({0.185 * shot.size.width * std::sin(2 * std::numbers::pi * t / 50), 0});
    }
    spec.actors = {disc};
    return spec;
  }
  if (name == "stop_start_disc") {
    Spec spec = plate(shot, "coffee");
    Actor disc = plain_disc(shot);
    std::vector<double> speeds(static_cast<std::size_t>(shot.frames), pace * scale);
    for (int t = 15; t < std::min(30, shot.frames); ++t) speeds[static_cast<std::size_t>(t)] = 0;
    disc.path = path_of(speeds);
    disc.at.x = centred_start(disc.path, shot.size.width / 2.0);
    spec.actors = {disc};
    return spec;
  }
  if (name == "turning_head") {
    Spec spec = plate(shot, "chelsea");
    spec.overlap = 0.2;
    Actor bust;
    bust.shape = Shape::bust;
    bust.texture = "astronaut";
    bust.height = shot.size.height * 0.7;
    bust.velocity = {scale, 0};
    bust.at = {shot.size.width / 2.0 - scale * (shot.frames - 1) / 2, static_cast<double>(shot.size.height)};
    cv::Point2d head(0, 0);
    for (int t = 0; t < shot.frames; ++t) {
      if (t >= 3 && t <= 8) head.x += 7 * scale;
      if (t >= 20 && t <= 25) head.x -= 7 * scale;
      bust.head_path.push_back(head);
    }
    spec.actors = {bust};
    return spec;
  }
  throw KeyError("no motion case named '" + name + "'");
}

}  // namespace twk::models::scene_library
