#pragma once
// Stands for the application's backend.acceleration module: whether a
// TensorRT plan may be built for a model now. There is no TensorRT here, so
// acceleration is never prepared.

#include <string_view>

namespace twk::app::acceleration {

bool may_build(std::string_view model_id);

}  // namespace twk::app::acceleration
