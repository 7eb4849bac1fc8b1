#pragma once
// Tracking cases of motion a tracker must follow without help: each a lone
// target, whole and in plain view over the clip, over a photographed
// background with sensor noise and JPEG compression. Speeds are given in px a
// frame on a 640 px grid (the frame's longer side) and scale with the frame.
//   "stopping_walker"  a walker at `pace` slows to a stop over 12 frames, stands
//                      10 frames and walks on, back to his pace in 6 frames
//   "flat_square"      a square of one red (0.46 of the frame's height) moving
//                      1 px a frame: nothing inside it shows its motion
//   "swinging_disc"    a plain orange disc swinging across the frame and back,
//                      x = middle + 0.185 of the width * sin(2 pi frame / 50)
//   "stop_start_disc"  a plain orange disc at `pace` that stops for 15 frames
//                      and moves on
//   "turning_head"     a head and shoulders drifting 1 px a frame whose head
//                      turns 7 px a frame against the body on frames 3-8 and
//                      back on frames 20-25
// The discs are shot on a portrait plate as well as a landscape one.

#include <string>
#include <vector>

#include "models/scene_library/presets.hpp"

namespace twk::models::scene_library {

const std::vector<std::string>& motion_case_names();
Spec motion_case(const std::string& name, const Shot& shot, double pace = 3);

}  // namespace twk::models::scene_library
