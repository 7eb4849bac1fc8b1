#pragma once
// Stands for the application's matte-review strands-mix module, as far as the
// matting host serves it: the engine name that claims a host for the mix, and
// how wide the mix of a layer's frames may run.

#include <string_view>

namespace twk::app::matte_review::strands_mix {

// The matting host's engine for the strands mix.
inline constexpr std::string_view HOST_ENGINE = "strands_mix";

// Threads mixing `frames` frames: the CPU budget for per-frame alpha
// arithmetic, no more than the frames, at least 1.
int frame_workers(long long frames);

}  // namespace twk::app::matte_review::strands_mix
