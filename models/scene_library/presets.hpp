#pragma once
// The library's named scenes: each is a Spec made from the shot's size, its
// length and a seed, so a test or a benchmark can take one as it is or change
// one property (noise, compression, light, pan) before it draws it. Every
// scene has a photographed background and sensor noise, every tracking and
// clean-up scene JPEG compression too (one matting scene stays lossless, as a
// plate from a film scan would); the figures and the bodies are cut from
// photographs whose colours overlap the background's.

#include <string>
#include <vector>

#include "models/scene_library/scene.hpp"

namespace twk::models::scene_library {

struct Shot {
  cv::Size size{640, 480};
  int frames = 90;
  int seed = 1;
};

// Matting: a hairy body (strands finer than a pixel, soft leaves) cut from one
// photograph over another, still or moving `step` px a frame.
//   "fur_over_coffee"       a cat's fur over a cup of coffee, the body half the frame
//   "suit_over_garage"      a space suit over a workshop, the colours pulled halfway together
//   "small_over_rocket"     a small body (0.15 of the frame's height) over trees and sky
const std::vector<std::string>& matting_scene_names();
Spec matting_scene(const std::string& name, const Shot& shot, double step = 0);

// Tracking: a walker with swinging legs (the target), 0.35 of the frame's
// height, in view over the clip's middle; he crosses most of a 4:3 frame in 90
// frames, so in clips much longer he walks in and out at the ends.
//   "walker_past_lookalikes"  he walks past two people standing in his own colours
//   "crossing_walkers"        a walker of identical colours crosses him the other way, in front
//   "passer_by"               a taller passer-by walks the other way in front of him, hiding him whole
//   "signpost"                he walks behind a thin post with a sign
//   "pan"                     the camera pans after him past a standing look-alike, the light rising
//   "walker_leaves"           he walks out of the frame on the right (gone from about frame 48 of 90)
//                             past a look-alike standing on the left
const std::vector<std::string>& tracking_scene_names();
Spec tracking_scene(const std::string& name, const Shot& shot);

// Segmentation from pins: a still figure of several parts, each pinned once.
//   "bust_over_cat"   a head and shoulders (brown hair, skin, a dark collar, an
//                     orange suit) over a cat's brown and orange fur, the colours
//                     pulled a third of the way together
const std::vector<std::string>& segmentation_scene_names();
Spec segmentation_scene(const std::string& name, const Shot& shot);

// Clean-up: the target is removed.
//   "walker_removed"    a walker crossing the frame: what he hides shows in other frames
//   "standing_removed"  a man standing still: what he hides never shows; a walker passes behind
const std::vector<std::string>& cleanup_scene_names();
Spec cleanup_scene(const std::string& name, const Shot& shot);

}  // namespace twk::models::scene_library
