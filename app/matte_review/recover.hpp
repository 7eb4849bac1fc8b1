#pragma once
// Stands for the application's matte-review recovery module: the strands
// strength a layer keeps.

#include "core/json.hpp"

namespace twk::app::matte_review {

// The stored strength limited to 0..1. A number or a text holding one is
// accepted (ValueError / TypeError otherwise, as the float conversion gives);
// not-a-number counts as 0.
double clamp_strength(const Json& value);

}  // namespace twk::app::matte_review
