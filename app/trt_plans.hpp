#pragma once
// Stands for the application's backend.engines.trt_plans module: the response
// member in which a host reports its TensorRT fallbacks.

#include <string_view>

namespace twk::app::trt_plans {

inline constexpr std::string_view FALLBACKS_KEY = "trt_fallbacks";

}  // namespace twk::app::trt_plans
