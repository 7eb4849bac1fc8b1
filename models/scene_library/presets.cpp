/*
 * Turns a scene name, a Shot and its seed into a Spec of background, picture quality and actors;
 * nothing is drawn here. Each scene function starts from footage, overrides what its scene needs
 * and fills the actor list, for walkers through walker and mostly start_for. One random generator
 * per call, seeded from the shot, supplies the texture points and stride phases, so the order of
 * the calls that use it is part of the result: adding or moving one changes the later values for
 * the same seed.
 */
#include "models/scene_library/presets.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <numbers>

#include "core/errors.hpp"

namespace twk::models::scene_library {
namespace {

// A leg swings this far each way, a stride takes this many frames, and the
// walker goes at the speed that keeps the planted foot still (a hip 0.49 of
// his height up): the swinging foot then moves at twice his speed.
constexpr double SWING = 0.45;
constexpr int STRIDE_FRAMES = 40;
constexpr double WALKER_HEIGHT = 0.35;

// The stride is fixed in frames, so speed grows with height: a walker of 168 px (0.35 of 480) goes
// 0.49 * 168 * 0.45 * 2 pi / 40, about 5.8 px a frame.
double walking_speed(double height) { return 0.49 * height * SWING * 2 * std::numbers::pi / STRIDE_FRAMES; }

// Where the seed puts a texture's middle: near `at`, a little apart for each seed.
cv::Point2d jittered(cv::RNG& rng, cv::Point2d at) {
  // Braces evaluate left to right, so x takes the first draw and y the second. The clamp acts only
  // on points nearer than 0.18 to an edge; those passed here lie between 0.3 and 0.6.
  return {std::clamp(at.x + rng.uniform(-0.08, 0.08), 0.1, 0.9), std::clamp(at.y + rng.uniform(-0.08, 0.08), 0.1, 0.9)};
}

Spec footage(const Shot& shot, const std::string& background) {
  Spec spec;
  spec.size = shot.size;
  spec.frames = shot.frames;
  spec.seed = shot.seed;
  spec.background = background;
  spec.noise = 2.0;
  spec.jpeg_quality = 88;
  spec.light = 0.08;
  return spec;
}

// A walker in `texture` with his feet at (`x`, the ground), going `direction` (+1 right, -1 left, 0 standing).
Actor walker(const Shot& shot, cv::RNG& rng, const std::string& texture, cv::Point2d texture_at, double x,
             double direction, double height = WALKER_HEIGHT) {
  Actor actor;
  actor.shape = Shape::walker;
  actor.texture = texture;
  actor.texture_at = jittered(rng, texture_at);
  actor.height = height * shot.size.height;
  // Adding the height to 0.55 keeps the top of the figure at 0.55 of the frame for any height; at
  // the default height the feet land at 0.9.
  actor.at = {x * shot.size.width, shot.size.height * (0.55 + height)};
  actor.velocity = {direction * walking_speed(actor.height), 0};
  actor.swing = direction == 0 ? 0.0 : SWING;
  actor.stride_frames = STRIDE_FRAMES;
  // Drawn for a standing walker too, so each walker uses three random values whatever his
  // direction.
  actor.stride_phase = rng.uniform(0.0, 2 * std::numbers::pi);
  return actor;
}

// Where a walker going `direction` starts, in the world, so that the clip's
// middle frame shows him at `x` of the frame while the camera pans `pan` px a
// frame: whatever the clip's length, he is in view on its middle frames.
double start_for(const Shot& shot, double x, double direction, double pan = 0) {
  const double height = WALKER_HEIGHT * shot.size.height;
  // Takes half the clip's on-screen travel off `x`; the pan is subtracted because the frame moves
  // along with him. At 640x480, 90 frames, x 0.5, going right without a pan: 5.82 * 89 / 2 / 640
  // is about 0.40, so he starts near 0.10 and ends near 0.90.
  return x - (direction * walking_speed(height) - pan) * (shot.frames - 1) / 2 / shot.size.width;
}

}  // namespace

Spec matting_scene(const std::string& name, const Shot& shot, double step) {
  const std::map<std::string, std::tuple<std::string, cv::Point2d, std::string, double, double, int>> table = {
      // foreground, its point, background, body height over the frame's, overlap, JPEG quality
      {"fur_over_coffee", {"chelsea", {0.45, 0.55}, "coffee", 0.48, 0.3, 0}},
      {"suit_over_garage", {"astronaut", {0.45, 0.6}, "motorcycle_left", 0.4, 0.5, 95}},
      {"small_over_rocket", {"chelsea", {0.3, 0.4}, "rocket", 0.15, 0.3, 92}},
  };
  const auto found = table.find(name);
  if (found == table.end()) throw KeyError("no matting scene named '" + name + "'");
  const auto& [foreground, point, background, height, overlap, quality] = found->second;
  cv::RNG rng(static_cast<std::uint64_t>(shot.seed));
  Spec spec = footage(shot, background);
  spec.light = 0;
  spec.noise = 1.0;
  // Quality 0, as fur_over_coffee has, means no JPEG compression.
  spec.jpeg_quality = quality;
  spec.overlap = overlap;
  spec.background_at = jittered(rng, {0.5, 0.5});
  Actor body;
  body.shape = Shape::hairy_body;
  body.texture = foreground;
  body.texture_at = jittered(rng, point);
  body.height = height * shot.size.height;
  body.at = {shot.size.width * 0.5, shot.size.height * 0.56};
  body.velocity = {step, 0};
  spec.actors = {body};
  return spec;
}

Spec tracking_scene(const std::string& name, const Shot& shot) {
  cv::RNG rng(static_cast<std::uint64_t>(shot.seed));
  const cv::Point2d coat(0.45, 0.55);
  Spec spec = footage(shot, "motorcycle_left");
  spec.background_at = jittered(rng, {0.5, 0.5});
  // Made before the name is looked at, so one seed gives him the same texture point and stride
  // phase in every scene that uses him.
  const Actor him = walker(shot, rng, "chelsea", coat, start_for(shot, 0.5, 1), 1);
  if (name == "walker_past_lookalikes") {
    // Later actors cover earlier ones, so he passes in front. The target is an index into this
    // list and must change if the order does.
    spec.actors = {walker(shot, rng, "chelsea", coat, 0.36, 0), walker(shot, rng, "chelsea", coat, 0.66, 0), him};
    spec.target = 2;
  } else if (name == "crossing_walkers") {
    Actor other = walker(shot, rng, "chelsea", coat, start_for(shot, 0.5, -1), -1);
    // Replaces the walker's own jittered point, so both wear exactly the same patch.
    other.texture_at = him.texture_at;
    spec.actors = {him, other};
  } else if (name == "passer_by") {
    Actor passer = walker(shot, rng, "chelsea", {0.6, 0.4}, 0, -1, 0.62);
    // start_for uses the default height's speed, so the taller passer's start is worked out from
    // his own. At 640x480 and 90 frames it is 0.5 + 10.3 * 89 / 2 / 640, about 1.22: he enters
    // from beyond the right edge and meets him at mid-clip.
    passer.at.x = (0.5 + walking_speed(passer.height) * (shot.frames - 1) / 2 / shot.size.width) * shot.size.width;
    passer.at.y = shot.size.height;
    spec.actors = {him, passer};
  } else if (name == "signpost") {
    Actor post;
    post.shape = Shape::signpost;
    post.texture = "coffee";
    post.texture_at = jittered(rng, {0.5, 0.5});
    post.height = shot.size.height * 0.6;
    post.at = {shot.size.width * 0.5, shot.size.height * 0.96};
    spec.actors = {him, post};
  } else if (name == "pan") {
    spec.background = "rocket";
    spec.light = 0.2;
    spec.pan = him.velocity.x * 0.6;
    Actor mid = him;
    // The camera takes 0.6 of his speed, so he crosses the screen at 0.4 of it and his start moves
    // in, from about 0.10 to 0.34 for the default shot.
    mid.at.x = start_for(shot, 0.5, 1, spec.pan) * shot.size.width;
    spec.actors = {walker(shot, rng, "chelsea", coat, 0.62, 0), mid};
    spec.target = 1;
  } else if (name == "walker_leaves") {
    Actor leaving = walker(shot, rng, "chelsea", coat, 0.62, 1);
    // `him` is not in this scene; he only lends his texture point. The look-alike keeps his own
    // jittered one, so the two differ slightly.
    leaving.texture_at = him.texture_at;
    spec.actors = {walker(shot, rng, "chelsea", coat, 0.3, 0), leaving};
    spec.target = 1;
  } else {
    throw KeyError("no tracking scene named '" + name + "'");
  }
  return spec;
}

Spec cleanup_scene(const std::string& name, const Shot& shot) {
  cv::RNG rng(static_cast<std::uint64_t>(shot.seed));
  Spec spec = footage(shot, "motorcycle_left");
  spec.background_at = jittered(rng, {0.5, 0.5});
  spec.noise = 1.5;
  spec.jpeg_quality = 92;
  spec.light = 0;
  if (name == "walker_removed") {
    spec.actors = {walker(shot, rng, "chelsea", {0.45, 0.55}, start_for(shot, 0.5, 1), 1)};
  } else if (name == "standing_removed") {
    Actor passing = walker(shot, rng, "astronaut", {0.45, 0.6}, start_for(shot, 0.5, 1), 1, 0.3);
    // Lifts his feet from 0.85 to 0.79 of the frame's height, above the standing man's 0.90, so he
    // walks farther back; being listed first also puts him behind.
    passing.at.y -= 0.06 * shot.size.height;
    spec.actors = {passing, walker(shot, rng, "chelsea", {0.45, 0.55}, 0.58, 0)};
    spec.target = 1;
  } else {
    throw KeyError("no clean-up scene named '" + name + "'");
  }
  return spec;
}

// Built on the first call and kept, so the reference stays valid. Each name must also be a key in
// matting_scene's table, or asking for it throws KeyError.
const std::vector<std::string>& matting_scene_names() {
  static const std::vector<std::string> names = {"fur_over_coffee", "suit_over_garage", "small_over_rocket"};
  return names;
}

const std::vector<std::string>& tracking_scene_names() {
  static const std::vector<std::string> names = {"walker_past_lookalikes", "crossing_walkers", "passer_by", "signpost",
                                                 "pan", "walker_leaves"};
  return names;
}

Spec segmentation_scene(const std::string& name, const Shot& shot) {
  if (name != "bust_over_cat") throw KeyError("no segmentation scene named '" + name + "'");
  cv::RNG rng(static_cast<std::uint64_t>(shot.seed));
  Spec spec = footage(shot, "chelsea");
  spec.background_at = jittered(rng, {0.5, 0.5});
  spec.overlap = 0.33;
  Actor bust;
  bust.shape = Shape::bust;
  bust.texture = "astronaut";
  bust.height = shot.size.height * 0.8;
  bust.at = {shot.size.width * 0.5, static_cast<double>(shot.size.height)};
  spec.actors = {bust};
  return spec;
}

const std::vector<std::string>& segmentation_scene_names() {
  static const std::vector<std::string> names = {"bust_over_cat"};
  return names;
}

// These names repeat the strings cleanup_scene compares with; a new scene needs both its branch
// there and its entry here.
const std::vector<std::string>& cleanup_scene_names() {
  static const std::vector<std::string> names = {"walker_removed", "standing_removed"};
  return names;
}

}  // namespace twk::models::scene_library
