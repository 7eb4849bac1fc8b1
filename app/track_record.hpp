#pragma once
// Stands for the application's track-record module, as far as the session
// needs it: the identity of what the operator authored on one keyframe.

#include <string>

#include "core/json.hpp"

namespace twk::app::track_record {

// A stamp of the prompts authored on the keyframe at `frame_index`, given as
// an object of their values (phrases, pins, labels, levels, rectangle). Equal
// prompts on the same frame give the same text; any change gives another.
std::string keyframe_signature(long long frame_index, const Json& authored);

}  // namespace twk::app::track_record
