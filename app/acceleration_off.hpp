#pragma once
// Stands for the application's backend.acceleration_off module: takes the
// TensorRT fallbacks an engine host reports, so later runs skip the plans.

#include "core/json.hpp"

namespace twk::app::acceleration_off {

// The fallbacks member of one response (null when it had none).
void received(const Json& fallbacks);

// What the last `received` call was given (null before the first).
Json last_received();

}  // namespace twk::app::acceleration_off
