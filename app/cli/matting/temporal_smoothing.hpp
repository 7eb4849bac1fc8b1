#pragma once
// Stands for the application's temporal smoothing module, the matting host's
// side of it: running a layer's smoothing request (the request the jobs
// build, described in app/image/temporal_smoothing.hpp). Linked by the matting
// host only, since the averaging reaches the card layer.

#include <functional>
#include <string_view>

#include "core/json.hpp"
#include "core/progress.hpp"

namespace twk::app::temporal_smoothing {

using Check = std::function<void()>;

// Smooths the request's targets; the number of frames written. `device`
// "cuda" keeps the averaging buffers in card memory (the card's failure when
// it has no room), "cpu" in host memory. After every target, `progress`, then
// `check`, whose throw ends the work (the frames written stay).
long long run_layer(const Json& request, std::string_view device, const Check& check,
                    const Progress& progress);

}  // namespace twk::app::temporal_smoothing
