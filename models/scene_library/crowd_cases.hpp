#pragma once
// Tracking where people meet: the scenes in which telling the target from
// the people round him takes more than his motion against a still backdrop.
// His neighbours shift on their feet, he slows down beside them or stops
// behind one, somebody in other colours walks beside him and then across in
// front, and on the first frame a second man stands just behind him. Every
// figure keeps the photograph's texture fixed to it as it moves. Paces are
// px a frame on a 640 px wide frame and scale with the frame; a walker is 0.35
// of the frame's height, about 45 px wide at 640x480.

#include <string>
#include <vector>

#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"

namespace twk::models::scene_library {

//   "slows_by_shifting_neighbour"  he walks at 3 px a frame, slows to 1 beside a man in his colours who
//                                  shifts 2-3 px on his feet, and edges in front of him while a third man
//                                  in the same colours walks through the pair the other way, in front
//   "stops_behind_neighbour"       he walks up behind a man in his colours who shifts on his feet, stops
//                                  half hidden by him for about a quarter of the clip and walks on
//   "occluder_crosses"             he (white, red and navy) walks at 3 px a frame with a woman in a dark
//                                  coat beside him at his pace, who then speeds up across in front of him
//   "second_behind_on_pinned"      on the first frame a man in his colours stands just behind him,
//                                  shifting on his feet; he walks away at 3 px a frame
const std::vector<std::string>& crowd_case_names();
Spec crowd_case(const std::string& name, const Shot& shot);

// A case's prompt on its first frame: the scene's own (plus pins on the
// target's parts, minus pins at the corners of his box grown by a quarter),
// and a minus pin at the middle of what shows of every other person who
// stands within the target's box then.
Prompt crowd_prompt(const Scene& scene);

}  // namespace twk::models::scene_library
