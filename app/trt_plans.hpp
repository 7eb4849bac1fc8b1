#pragma once
// Stands for the application's backend.engines.trt_plans module: the record of
// the TensorRT plans that fell back to the tensor runtime, which a host reports
// under FALLBACKS_KEY in its next response.

#include <string_view>

#include "core/json.hpp"

namespace twk::app::trt_plans {

inline constexpr std::string_view FALLBACKS_KEY = "trt_fallbacks";

// Notes one fallback (what fell back, and why). Any thread may call.
void record(Json fallback);

// The fallbacks noted since the last call, oldest first, as a JSON array
// (empty when there were none); they are then forgotten. Any thread may call.
Json take_fallbacks();

}  // namespace twk::app::trt_plans
